/* txt2img: the smallest complete use of the C interface. Loads a model file,
 * generates one image from a prompt and writes it as a binary PPM (P6).
 *
 *   txt2img <model path> <output.ppm> [prompt] [steps] [size] [seed]
 *
 * Defaults: prompt "a lovely cat", 8 steps, 256 x 256, seed 42. With a model
 * written by write_random_model the picture is noise, but every stage of the
 * library runs. Exit status 0 on success, 1 on failure (the library's last
 * error is printed).
 */
#include "denoro.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void on_log(dn_log_level_t level, const char* text, void* data) {
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    (void)data;
    if (level < DN_LEVEL_INFO) {
        return;
    }
    fprintf(stderr, "[%s] %s", names[level], text);
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\n') {
        fputc('\n', stderr);
    }
}

static void on_progress(int step, int steps, float seconds, void* data) {
    (void)data;
    fprintf(stderr, "\rstep %d/%d (%.2fs/step)%s", step, steps, seconds, step >= steps ? "\n" : "");
    fflush(stderr);
}

static int write_ppm(const char* path, const dn_image_t* image) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        fprintf(stderr, "cannot open %s for writing\n", path);
        return 0;
    }
    fprintf(f, "P6\n%u %u\n255\n", image->width, image->height);
    size_t bytes = (size_t)image->width * image->height * 3;
    int ok       = fwrite(image->data, 1, bytes, f) == bytes;
    ok           = (fclose(f) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "writing %s failed\n", path);
    }
    return ok;
}

static int parse_int(const char* text, int lo, int hi, int* out) {
    char* end = NULL;
    long v    = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) {
        return 0;
    }
    *out = (int)v;
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <model path> <output.ppm> [prompt] [steps] [size] [seed]\n", argv[0]);
        return 2;
    }
    const char* model_path = argv[1];
    const char* out_path   = argv[2];
    const char* prompt     = argc > 3 ? argv[3] : "a lovely cat";
    int steps = 8, size = 256, seed = 42;
    if ((argc > 4 && !parse_int(argv[4], 1, 1000, &steps)) || (argc > 5 && !parse_int(argv[5], 8, 4096, &size)) ||
        (argc > 6 && !parse_int(argv[6], -1, 2147483647, &seed))) {
        fprintf(stderr, "steps must be 1..1000, size 8..4096 (a multiple of 8), seed -1..2^31-1\n");
        return 2;
    }

    dn_set_log_callback(on_log, NULL);
    dn_set_progress_callback(on_progress, NULL);
    fprintf(stderr, "%s", dn_get_system_info());

    int threads = get_num_physical_cores();
    dn_ctx_t* ctx = new_dn_ctx(model_path, "", "", "", "", "", "", "", "", "", "",
                               true /* decode only */, false /* tiling */, false /* free params */, threads,
                               DN_TYPE_COUNT /* weight type of the file */, DN_RNG_STD, SCHEDULE_DEFAULT,
                               false, false, false);
    if (ctx == NULL) {
        fprintf(stderr, "context creation failed: %s\n", dn_last_error());
        return 1;
    }

    dn_image_t* images = txt2img(ctx, prompt, "", -1, 7.0f, 3.5f, size, size, SAMPLE_EULER_A, steps, seed, 1, NULL,
                                 0.9f, 20.0f, false, "");
    if (images == NULL) {
        fprintf(stderr, "txt2img failed: %s\n", dn_last_error());
        free_dn_ctx(ctx);
        return 1;
    }
    int ok = images[0].data != NULL && write_ppm(out_path, &images[0]);
    if (ok) {
        fprintf(stderr, "wrote %s (%ux%u)\n", out_path, images[0].width, images[0].height);
    }
    free(images[0].data);
    free(images);
    free_dn_ctx(ctx);
    return ok ? 0 : 1;
}
