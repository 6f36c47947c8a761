// Machine description behind dn_get_system_info and get_num_physical_cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The CPU feature text of dn_get_system_info.
std::string dn_system_info_text();

// Counts the distinct first lines of <cpu_dir>/cpuN/topology/thread_siblings
// for N = 0, 1, ... up to the first file that cannot be opened; when there
// are none, falls back on `hardware_threads`: 4 for 0, the number itself up
// to 4, half of it above.
int32_t count_physical_cores(const std::string& cpu_dir, unsigned hardware_threads);

// Gives the C library's free heap memory back to the system (malloc_trim on
// glibc; nothing elsewhere). Called when a request has freed its work memory:
// glibc keeps the freed pages of a request's many buffers otherwise, and a
// context's resident memory creeps up request after request.
// Also fixes the threshold (see dn_keep_large_blocks_mapped).
void dn_release_free_heap();

// Blocks of kDnMmapThreshold bytes and more are mapped on their own from now
// on, and unmapped when freed (glibc; nothing elsewhere). glibc otherwise
// raises the threshold to the size of each mapped block freed, up to 32 MiB,
// so the many blocks of 128 KiB ... 32 MiB a request makes and frees (its
// work memory, compute buffers, the pixels of ID images) move into the
// shared heap, where they are laid out differently request after request:
// the heap grows and its resident pages wander upward though the memory in
// use stays the same. Called once a context is created and with every
// release; later calls do nothing. Process-wide: it sets glibc's classic
// fixed threshold for the whole process.
constexpr size_t kDnMmapThreshold = 128 * 1024;
void dn_keep_large_blocks_mapped();
