// CPU of one sleep and wake-up of a thread that waits in epoll_wait with a
// time limit and nothing to do, as an idle main loop or a relay's cycle
// waits: the part of each turn no program can save.
//
//   wake_cost <ms> <turns>   prints the microseconds of CPU per wake-up
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const int ms = argc > 2 ? std::atoi(argv[1]) : 0;
    const int turns = argc > 2 ? std::atoi(argv[2]) : 0;
    if (ms <= 0 || turns <= 0) {
        std::fprintf(stderr, "usage: wake_cost <ms> <turns>\n");
        return 2;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        std::perror("epoll_create1");
        return 1;
    }
    epoll_event ev[8];
    epoll_wait(ep, ev, 8, ms);  // the first sleep pays for faults of a new thread
    const double start = thread_cpu_us();
    for (int i = 0; i < turns; ++i) epoll_wait(ep, ev, 8, ms);
    std::printf("%.1f\n", (thread_cpu_us() - start) / turns);
    close(ep);
    return 0;
}
