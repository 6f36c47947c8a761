// Which int8 matrix kernel this CPU runs for the Q8_0 interleave (graph/q8_interleave.h,
// graph/q8_matmul.h), checked once at run time, and the cap tests put on it.
#pragma once

// Kernel levels: 0 the plain loops, 1 256-bit AVX-VNNI, 2 AVX-512 VNNI.
constexpr int DN_Q8_LEVEL_PLAIN = 0, DN_Q8_LEVEL_AVX_VNNI = 1, DN_Q8_LEVEL_AVX512 = 2;

// Whether this machine runs the kernel (checked once, at run time).
bool dn_q8_kernel_available();

// The kernel this CPU runs: 2 AVX-512 VNNI, 1 AVX-VNNI (256-bit), 0 none (then Q8_0 weights keep
// ggml's layout and product).
int dn_q8_kernel_level();

// Test seam: the operations use no kernel above `cap` (0 = their plain-loop form, the same
// arithmetic bit for bit). Returns the previous cap.
int dn_q8_set_kernel_cap(int cap);

// The level the operations run at: the CPU's, at most the cap.
int dn_q8_run_level();
