/* The baseline for null: a plain C program that makes the same two writes
   and the same read. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    const pid_t pid = getpid();
    printf("pid %i\n", pid);
    printf("------------------------------------------\n"
           "go check /proc/%i/smaps; I'll wait...\n"
           "press <Enter> when you're done\n",
           pid);
    fflush(stdout);
    fgetc(stdin);
    return 0;
}
