#pragma once
// How many heaps the C library's allocator keeps for a process's threads.
//
// By default glibc gives each thread that meets a busy heap a heap of its own,
// up to eight per core. A backup's provers decode a picture each, tens of
// megabytes, and free it; every heap keeps freed pages of its own, so the
// driver's first backup of 20,004 photos peaked at 656 MiB with the default,
// 518 MiB with four heaps and 430 MiB with two, at the same speed.
//
// Called once at a program's start, before a second thread exists.

namespace pelorin {

/// The number of heaps a program's threads share.
inline constexpr int kMemoryArenas = 2;

/// Limits the allocator to `kMemoryArenas` heaps, unless the environment
/// already chose (MALLOC_ARENA_MAX). Gives whether the limit was set.
bool limitMemoryArenas();

} // namespace pelorin
