// The desktop module's bytes, taken in whole by the assembler. They stay in
// the executable's file until the module is loaded: a process that never
// loads it never reads them.
asm(".section .rodata.qm_desktop_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl qm_desktop_module_start\n"
    ".hidden qm_desktop_module_start\n"
    "qm_desktop_module_start:\n"
    ".incbin \"" QM_DESKTOP_MODULE_FILE "\"\n"
    ".globl qm_desktop_module_end\n"
    ".hidden qm_desktop_module_end\n"
    "qm_desktop_module_end:\n"
    ".previous\n");
