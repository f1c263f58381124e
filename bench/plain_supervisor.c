/* The baseline for runbound at scale: the least a C supervisor does.  It
   leads a group of its own, forks the command, and at the alarm kills the
   group if the command still runs; one that ended early ends it with 0.
   usage: plain_supervisor SECONDS COMMAND [ARG] */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void at_deadline(int signum) {
    (void)signum;
    if (waitpid(-1, NULL, WNOHANG) == 0)
        kill(0, SIGKILL);
    _exit(0);
}

int main(int argc, char **argv) {
    if (argc < 3)
        return 1;
    char path[256];
    snprintf(path, sizeof path, "/usr/bin/%s", argv[2]);
    setpgid(0, 0);
    const pid_t command = fork();
    if (command == 0) {
        execl(path, argv[2], argc > 3 ? argv[3] : "", (char *)NULL);
        _exit(127);
    }
    signal(SIGALRM, at_deadline);
    alarm((unsigned)atoi(argv[1]));
    for (;;)
        pause();
}
