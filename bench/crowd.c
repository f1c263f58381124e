/* Many supervisors at once, for bench/crowd.
   usage: crowd time COUNT SUPERVISOR...
          crowd memory COUNT SUPERVISOR...
   time: COUNT supervisors started at once, half given "1 sleep 30", which
   the deadline must kill, and half "1 true", which must end with 0 at the
   deadline.  Prints the ms past the limit at the median, at the 99th
   centile and at worst, how many ended more than 100 ms late, and how many
   ended the wrong way.
   memory: COUNT supervisors of "30 sleep 30" held at once, once each has
   started its command.  Prints the memory each takes with all it runs, in
   kB (Pss, page tables and kernel stacks summed over its processes), and
   how many processes that is.  The machine's MemAvailable moves too much
   with what else runs to tell. */
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static pid_t start(char **supervisor, int count, const char *limit, const char *command,
                   const char *argument) {
    char *argv[64];
    int n = 0;
    for (; n < count && n < 60; n++)
        argv[n] = supervisor[n];
    argv[n++] = (char *)limit;
    argv[n++] = (char *)command;
    if (argument != NULL)
        argv[n++] = (char *)argument;
    argv[n] = NULL;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(argv[0], argv);
        _exit(126);
    }
    return pid;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static int timed(int count, char **supervisor, int words) {
    pid_t *pids = calloc((size_t)count, sizeof *pids);
    double *started = calloc((size_t)count, sizeof *started);
    double *late = calloc((size_t)count, sizeof *late);
    int wrong = 0, over = 0;
    for (int i = 0; i < count; i++) {
        started[i] = now();
        pids[i] = i % 2 == 0 ? start(supervisor, words, "1", "sleep", "30")
                             : start(supervisor, words, "1", "true", NULL);
    }
    for (int ended = 0; ended < count;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid == -1)
            break;
        for (int i = 0; i < count; i++) {
            if (pids[i] != pid)
                continue;
            late[i] = (now() - started[i] - 1.0) * 1000;
            const int right = i % 2 == 0 ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                                         : WIFEXITED(status) && WEXITSTATUS(status) == 0;
            wrong += !right;
            over += late[i] > 100;
            ended++;
        }
    }
    qsort(late, (size_t)count, sizeof *late, by_value);
    printf("%.1f %.1f %.1f %d %d\n", late[count / 2], late[count * 99 / 100], late[count - 1], over,
           wrong);
    return 0;
}

static long field_kb(const char *path, const char *name) {
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, file) != NULL)
        if (strncmp(line, name, strlen(name)) == 0)
            kb = atol(line + strlen(name));
    fclose(file);
    return kb;
}

/* Pss, page tables and a 16 kB kernel stack of pid and all below it; a
   child that shares its parent's memory (CLONE_VM) adds its stack alone. */
static long family_kb(pid_t parent, pid_t pid, int *processes) {
    char path[64];
    long kb = 16;
    if (syscall(SYS_kcmp, parent, pid, KCMP_VM, 0, 0) != 0) {
        snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
        kb += field_kb(path, "Pss:");
        snprintf(path, sizeof path, "/proc/%d/status", pid);
        kb += field_kb(path, "VmPTE:");
    }
    (*processes)++;
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return kb;
    int child;
    while (fscanf(file, "%d", &child) == 1)
        kb += family_kb(pid, child, processes);
    fclose(file);
    return kb;
}

static int held(int count, char **supervisor, int words) {
    pid_t *pids = calloc((size_t)count, sizeof *pids);
    for (int i = 0; i < count; i++)
        pids[i] = start(supervisor, words, "30", "sleep", "30");
    sleep(3);
    long kb = 0;
    int processes = 0;
    for (int i = 0; i < count; i++)
        kb += family_kb(getpid(), pids[i], &processes);
    for (int i = 0; i < count; i++) {
        kill(-pids[i], SIGKILL);
        kill(pids[i], SIGKILL);
    }
    while (waitpid(-1, NULL, 0) > 0) {
    }
    printf("%.0f %.2f\n", (double)kb / count, (double)processes / count);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 4)
        return 1;
    const int count = atoi(argv[2]);
    if (strcmp(argv[1], "time") == 0)
        return timed(count, argv + 3, argc - 3);
    return held(count, argv + 3, argc - 3);
}
