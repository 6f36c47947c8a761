// Delivery of the library's log lines and progress reports to the JavaScript
// functions of the object whose work runs on the reporting thread.
#pragma once

#include <napi.h>

#include "context_data.h"

void onLibraryLog(dn_log_level_t level, const char* text, void* data);
void onLibraryProgress(int step, int steps, float seconds, void* data);

// Gives the object its optional log and progress functions (undefined = none).
void setObjectFunctions(Napi::Env env, CPPContextData& data, Napi::Value log, Napi::Value progress);
