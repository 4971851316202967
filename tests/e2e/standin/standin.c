/* Stand-in for the provisioning program in the harness's own tests: says where the kernel
 * thinks it runs from (which needs a real executable: for a script /proc/self/exe names the
 * interpreter), then hands its arguments to standin.py. */
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n < 0 ? 0 : n] = '\0';
  printf("exe=%s\n", path);
  fflush(stdout);
  char* args[argc + 2];
  args[0] = "/usr/bin/python3";
  args[1] = STANDIN_SCRIPT;
  for (int i = 1; i <= argc; ++i) args[i + 1] = argv[i];
  execv(args[0], args);
  perror("execv");
  return 127;
}
