// Runs its arguments as a child and prints how it ended and the child's peak
// resident memory. The caller may be a large process: a child it spawned
// itself would be charged the caller's own peak (exec records the memory it
// leaves), so the child is forked from this small one instead.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 4;
  if (WIFEXITED(status))
    std::printf("exit %d %ld\n", WEXITSTATUS(status), usage.ru_maxrss);
  else
    std::printf("signal %d %ld\n", WTERMSIG(status), usage.ru_maxrss);
  return 0;
}
