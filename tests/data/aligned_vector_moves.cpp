// A fixture for tools/check_vector_moves.sh, never linked: the aligned 256-bit moves that
// GCC emits for spills where it cannot realign the stack (to a slot at rsp, and through a
// register derived from it), beside one on static data, which is safe.  Assembled as it
// is, the check must refuse the first two; with -muse-unaligned-vector-move it must pass.
void aligned_vector_moves() {
    asm volatile(
        "vmovdqa %%ymm0, 0x20(%%rsp)\n\t"
        "vmovaps 0x40(%%rbx), %%ymm1\n\t"
        "vmovdqa 0x60(%%rip), %%ymm2" ::
            : "memory");
}
