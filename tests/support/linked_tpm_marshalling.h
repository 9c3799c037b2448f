#pragma once
// The libtss2-mu functions, linked (-ltss2-mu): the tests and the fuzzer read
// sealed key files with the functions the programs load at run time.

#include "sealed_key_file_posix.h"

inline const TpmMarshalling kLinkedTpmMarshalling = {
    &Tss2_MU_TPM2B_NAME_Marshal,    &Tss2_MU_TPM2B_NAME_Unmarshal,
    &Tss2_MU_TPM2B_PUBLIC_Marshal,  &Tss2_MU_TPM2B_PUBLIC_Unmarshal,
    &Tss2_MU_TPM2B_PRIVATE_Marshal, &Tss2_MU_TPM2B_PRIVATE_Unmarshal,
};
