#ifndef VELMORA_TESTS_SUPPORT_OWN_THREADS_H_
#define VELMORA_TESTS_SUPPORT_OWN_THREADS_H_

#include <cstddef>

namespace velmora::test {

// How many threads the test process has at this moment: the entries of
// /proc/self/task on Linux, the system's thread list on Windows.
size_t CountOwnThreads();

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_OWN_THREADS_H_
