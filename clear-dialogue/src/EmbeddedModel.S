/* The enciphered network model the processor runs, embedded read-only. */
    .section .rodata
    .balign 32
    .globl kivClearDialogueEmbeddedModel
    .hidden kivClearDialogueEmbeddedModel
    .type kivClearDialogueEmbeddedModel, @object
kivClearDialogueEmbeddedModel:
    .incbin "default.bin"
    .size kivClearDialogueEmbeddedModel, . - kivClearDialogueEmbeddedModel
    .globl kivClearDialogueEmbeddedModelEnd
    .hidden kivClearDialogueEmbeddedModelEnd
kivClearDialogueEmbeddedModelEnd:

    .section .note.GNU-stack, "", @progbits
