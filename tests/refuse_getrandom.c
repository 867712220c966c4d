/* Starts a program under a seccomp filter that refuses getrandom(2), as a sandbox
 * does: built and run by test_save_safety.py. Every getrandom call fails with the
 * errno in $GETRANDOM_ERRNO; all other calls pass. Exits with 77 where the kernel
 * or the machine cannot install such a filter.
 *
 * usage: GETRANDOM_ERRNO=1 refuse_getrandom PROGRAM [ARG...]
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *e = getenv("GETRANDOM_ERRNO");
    if (argc < 2 || !e) {
        fprintf(stderr, "usage: GETRANDOM_ERRNO=N %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    const unsigned err = (unsigned)atoi(e) & SECCOMP_RET_DATA;
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return 77;
#endif
    struct sock_filter code[] = {
        /* Another architecture's calls (a 32-bit program) have other numbers: let them pass. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("refuse_getrandom: seccomp");
        return 77;
    }
    execv(argv[1], argv + 1);
    perror("refuse_getrandom: execv");
    return 127;
}
