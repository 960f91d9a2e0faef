// Preloaded into the server by flood_bench for its runs "without the larger
// receive buffer": the server's request for a receive buffer is refused, as
// a system that allowed none would, so its socket keeps the system's
// default. Every other option goes through.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE)) {
        errno = EPERM;
        return -1;
    }
    using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
    static auto next = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
    return next == nullptr ? -1 : next(fd, level, name, value, length);
}
