// Splits a prompt written in the bracket-weighting syntax into text pieces
// with a weight each: "(x)" multiplies by 1.1, "[x]" by 1 / 1.1, "(x:w)" by w.
// "\(", "\)", "\[" and "\]" are literal brackets.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Never empty; neighbouring pieces of exactly equal weight are merged.
// Runs in time roughly linear in the prompt length for ordinary prompts and
// never recurses, so prompts of any length are safe.
std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string& text);

// The pieces as "[['text', weight], ...]" for the conditioners' DEBUG lines.
std::string render_prompt_attention(const std::vector<std::pair<std::string, float>>& pieces);
