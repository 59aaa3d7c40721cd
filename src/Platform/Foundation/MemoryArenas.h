#pragma once
// How the C library's allocator serves a process's threads.
//
// By default glibc gives each thread that meets a busy heap a heap of its own,
// up to eight per core. A backup's provers decode a picture each, tens of
// megabytes, and free it; every heap keeps freed pages of its own, so the
// driver's first backup of 20,004 photos peaked at 656 MiB with the default.
// Four heaps keep it near 450 MiB, and the first backup of 100,020 photos at
// 670 MiB (two heaps: 630 MiB).
//
// Few heaps make every thread queue for their locks, though: a record built
// on one thread and freed on another goes back through its heap's lock unless
// the freeing thread's own small cache takes it, and glibc's cache holds only
// seven blocks of a size. With two heaps and that cache, the threads of the
// same backup waited about 115 s in all for those locks, and the run took 37 s
// instead of 23 s. 500 blocks did as well as 1,000 with less memory kept. The
// cache's size can only be chosen in the environment the process starts with,
// so a program starts itself again, once, with it set.
//
// Both are called once at a program's start, before a second thread exists.

#include <optional>
#include <string>

namespace pelorin {

/// The number of heaps a program's threads share.
inline constexpr int kMemoryArenas = 4;

/// The blocks of each small size a thread keeps for itself once freed.
inline constexpr int kThreadCachedBlocks = 500;

/// Limits the allocator to `kMemoryArenas` heaps, unless the environment
/// already chose (MALLOC_ARENA_MAX). Gives whether the limit was set.
bool limitMemoryArenas();

/// The allocator settings ("GLIBC_TUNABLES") to start again with, given the
/// ones the process started with (null when unset); none when the process
/// already chose its thread cache's size, so that whoever measures the
/// allocator keeps the choice.
std::optional<std::string> tunablesWithThreadCache(const char* current);

/// Starts the program again with `kThreadCachedBlocks` in its environment
/// unless it chose already, keeping `argv` and the process; returns only when
/// that is not needed or not possible, and then the program goes on as it
/// is. In the program started again, the environment is put back as it was,
/// so the processes it starts see what the user set. `argv` is main's.
void startWithThreadCache(char** argv);

} // namespace pelorin
