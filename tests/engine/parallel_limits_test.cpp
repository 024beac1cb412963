// The engine's threads in a process that cannot start all of them (POSIX: fork and an
// address-space limit).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/ops/parallel.hpp"

namespace {

// A process that cannot start every thread it asks for (an address-space limit here; a
// pid limit does the same) computes with those it got, and gives the same bits.
TEST(ThreadPool, RunsWithTheThreadsItCouldStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    // OpenBLAS's own threads are set up before the limit: they are not what is tested.
    engine::blas_on_calling_thread();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the process as it is and a few 8 MB thread stacks, not for 64.
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long vm_kb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
        const rlimit limit{(vm_kb + 48 * 1024) * 1024, (vm_kb + 48 * 1024) * 1024};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        std::vector<double> alone(100000), split(alone.size());
        auto fill = [](std::vector<double>& v) {
            engine::parallel_for(
                v.size(), [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) v[i] = std::sqrt(double(i));
                },
                64);
        };
        fill(alone);
        const engine::ThreadPool pool(64);
        const engine::ThreadPool::Use use(&pool);
        fill(split);
        _exit(pool.threads() > 1 && pool.threads() < 64 && alone == split ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
