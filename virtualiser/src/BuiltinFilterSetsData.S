/* The generated filter sets, embedded read-only, 32-byte aligned. */
    .section .rodata
    .macro KIV_FILTER_SET name, file
    .balign 32
    .globl \name
    .hidden \name
    .type \name, @object
\name:
    .incbin "\file"
    .size \name, . - \name
    .endm

    KIV_FILTER_SET kivBuiltinVirtualiserSet01, "virtualiser-set-01.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet02, "virtualiser-set-02.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet03, "virtualiser-set-03.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet04, "virtualiser-set-04.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet05, "virtualiser-set-05.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet06, "virtualiser-set-06.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet07, "virtualiser-set-07.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet08, "virtualiser-set-08.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet09, "virtualiser-set-09.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet10, "virtualiser-set-10.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet11, "virtualiser-set-11.spac"
    KIV_FILTER_SET kivBuiltinVirtualiserSet12, "virtualiser-set-12.spac"
    KIV_FILTER_SET kivBuiltinStereoWidenerSet0, "stereo-widener-set-0.spac"
    KIV_FILTER_SET kivBuiltinStereoWidenerSet1, "stereo-widener-set-1.spac"

    .section .note.GNU-stack, "", @progbits
