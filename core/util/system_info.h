// Machine description behind dn_get_system_info and get_num_physical_cores.
#pragma once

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
void dn_release_free_heap();
