/* txt2img: the smallest complete use of the C interface. Loads a model file,
 * generates one image from a prompt and writes it as a PNG.
 *
 *   txt2img --model FILE [--prompt TEXT] [--out FILE.png] [--steps N] [--size N]
 *           [--seed N] [--threads N]
 *
 * Defaults: prompt "a lovely cat", out txt2img.png, 8 steps, 256 x 256, seed
 * 42, the physical core count as threads. With a model written by
 * write_random_model the picture is noise, but every stage of the library
 * runs. Exit status 0 on success (and for --help), 1 when the work fails, 2
 * for bad arguments.
 */
#include "denoro.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const usage_text =
    "usage: txt2img --model FILE [options]\n"
    "  --model FILE    model file or diffusers folder (safetensors, GGUF, PyTorch zip checkpoint)\n"
    "  --prompt TEXT   what to draw (default \"a lovely cat\")\n"
    "  --out FILE      PNG file to write (default txt2img.png)\n"
    "  --steps N       sampling steps, 1..1000 (default 8)\n"
    "  --size N        width and height in pixels, a multiple of 64, 64..4096 (default 256)\n"
    "  --seed N        random seed, -1..2147483647; -1 picks one (default 42)\n"
    "  --threads N     CPU threads, 1..512 (default: the physical core count)\n"
    "  --help          this text\n";

/* Whether a progress line is open on stderr: log lines end it first. */
static int progress_open = 0;

static void end_progress_line(void) {
    if (progress_open) {
        fputc('\n', stderr);
        progress_open = 0;
    }
}

static void on_log(dn_log_level_t level, const char* text, void* data) {
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    (void)data;
    if (level < DN_LEVEL_INFO || level > DN_LEVEL_ERROR) {
        return;
    }
    end_progress_line();
    fprintf(stderr, "[%s] %s", names[level], text);
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\n') {
        fputc('\n', stderr);
    }
}

/* Step 0 marks the start of sampling; every later report is a finished step or tile. */
static void on_progress(int step, int steps, float seconds, void* data) {
    (void)data;
    if (step <= 0) {
        return;
    }
    fprintf(stderr, "\rstep %d/%d (%.2fs)", step, steps, seconds);
    progress_open = 1;
    if (step >= steps) {
        end_progress_line();
    }
    fflush(stderr);
}

static int parse_int(const char* text, long lo, long hi, int* out) {
    char* end = NULL;
    long v    = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) {
        return 0;
    }
    *out = (int)v;
    return 1;
}

static int bad_argument(const char* message, const char* arg) {
    fprintf(stderr, "txt2img: %s%s%s\n%s", message, arg ? " " : "", arg ? arg : "", usage_text);
    return 2;
}

int main(int argc, char** argv) {
    const char* model_path = NULL;
    const char* prompt     = "a lovely cat";
    const char* out_path   = "txt2img.png";
    int steps = 8, size = 256, seed = 42, threads = 0;

    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strncmp(arg, "--", 2) != 0) {
            return bad_argument("unexpected argument", arg);
        }
        if (i + 1 >= argc) {
            return bad_argument("a value is missing after", arg);
        }
        const char* value = argv[++i];
        int ok            = 1;
        if (strcmp(arg, "--model") == 0) {
            model_path = value;
        } else if (strcmp(arg, "--prompt") == 0) {
            prompt = value;
        } else if (strcmp(arg, "--out") == 0) {
            out_path = value;
        } else if (strcmp(arg, "--steps") == 0) {
            ok = parse_int(value, 1, 1000, &steps);
        } else if (strcmp(arg, "--size") == 0) {
            ok = parse_int(value, 64, 4096, &size) && size % 64 == 0;
        } else if (strcmp(arg, "--seed") == 0) {
            ok = parse_int(value, -1, 2147483647L, &seed);
        } else if (strcmp(arg, "--threads") == 0) {
            ok = parse_int(value, 1, 512, &threads);
        } else {
            return bad_argument("unknown option", arg);
        }
        if (!ok) {
            return bad_argument("value out of range for", arg);
        }
    }
    if (model_path == NULL) {
        return bad_argument("--model is required", NULL);
    }
    if (threads == 0) {
        threads = get_num_physical_cores();
    }

    dn_set_log_callback(on_log, NULL);
    dn_set_progress_callback(on_progress, NULL);

    dn_ctx_t* ctx = new_dn_ctx(model_path, "", "", "", "", "", "", "", "", "", "",
                               true /* decode only */, false /* tiling */, false /* free params */, threads,
                               DN_TYPE_COUNT /* weight type of the file */, DN_RNG_STD, SCHEDULE_DEFAULT,
                               false, false, false);
    if (ctx == NULL) {
        end_progress_line();
        /* The last error says which step failed, the first one why. */
        if (strcmp(dn_first_error(), dn_last_error()) != 0) {
            fprintf(stderr, "txt2img: context creation failed: %s (first error: %s)\n", dn_last_error(),
                    dn_first_error());
        } else {
            fprintf(stderr, "txt2img: context creation failed: %s\n", dn_last_error());
        }
        return 1;
    }

    dn_image_t* images = txt2img(ctx, prompt, "", -1, 7.0f, 3.5f, size, size, SAMPLE_EULER_A, steps, seed, 1, NULL,
                                 0.9f, 20.0f, false, "");
    end_progress_line();
    if (images == NULL) {
        fprintf(stderr, "txt2img: generation failed: %s\n", dn_last_error());
        free_dn_ctx(ctx);
        return 1;
    }
    const dn_image_t* image = &images[0];
    int ok = image->data != NULL &&
             stbi_write_png(out_path, (int)image->width, (int)image->height, 3, image->data, (int)image->width * 3);
    if (ok) {
        fprintf(stderr, "wrote %s (%ux%u)\n", out_path, image->width, image->height);
    } else {
        fprintf(stderr, "txt2img: writing %s failed\n", out_path);
    }
    free(images[0].data);
    free(images);
    free_dn_ctx(ctx);
    return ok ? 0 : 1;
}
