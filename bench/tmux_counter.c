/* The pool benchmark's tmux: counts each run with a line in "tmux-runs" beside this program, then
 * becomes /usr/bin/tmux with the same arguments. Linked statically and doing nothing else, so a
 * counted run costs little more than tmux itself (a shell script in its place cost ~3 ms a run). */
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 16);
  if (n <= 0) return 127;
  path[n] = 0;
  char* slash = strrchr(path, '/');
  if (!slash) return 127;
  strcpy(slash + 1, "tmux-runs");
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, "\n", 1) != 1) return 127;
  close(fd);
  execv("/usr/bin/tmux", argv);
  return 127;
}
