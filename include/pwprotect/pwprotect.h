/*
 * libpwprotect: protect and unprotect secrets for the user who runs the
 * program, on the same key store and blob layout as pwprotect and
 * pwunprotect. Blobs are Windows DPAPI blobs; the keys are the user's own
 * (a store folder, a credential, or keys sealed to the TPM).
 *
 * C99 and C++ alike. Every function is safe to call from any thread; one
 * context serves many threads at once. Nothing is kept per thread: every
 * failure is returned as a code and, where the caller passes one, described
 * in a pwp_error the caller owns. See pwprotect(3) and docs/library.md.
 *
 * Interface version 1: the symbols are versioned PWPROTECT_1, the named
 * secrets (pwp_secret_*, added in 1.1) PWPROTECT_1.1, and this file only
 * ever grows.
 */
#ifndef PWPROTECT_PWPROTECT_H
#define PWPROTECT_PWPROTECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PWP_VERSION_MAJOR 1
#define PWP_VERSION_MINOR 1
#define PWP_VERSION_PATCH 0
/* The version this header describes: major << 16 | minor << 8 | patch. */
#define PWP_VERSION_NUMBER \
  ((PWP_VERSION_MAJOR << 16) | (PWP_VERSION_MINOR << 8) | PWP_VERSION_PATCH)

/* What a call came to. Each refusal of the key store is the refusal
 * pwprotect and pwunprotect make in the same state, with the same line.
 * PWP_OK and PWP_NEW_PROTECTION_REQUIRED are successes; every other code
 * is a refusal. */
typedef enum pwp_code {
  PWP_OK = 0,
  PWP_ERR_EMPTY_DATA = 1,             /* no data pointer: nothing to protect */
  PWP_ERR_UNSAFE_STORE = 2,           /* the key store failed a safety check */
  PWP_ERR_NO_SPACE = 3,               /* the disk filled while a key was made */
  PWP_ERR_KEY_MISSING = 4,            /* the store, or the key a blob names, is not there */
  PWP_ERR_MALFORMED_BLOB = 5,         /* not a blob of this layout, or not hex */
  PWP_ERR_NOT_OPENED = 6,             /* altered, another user's, or other entropy */
  PWP_ERR_SYSTEM = 7,                 /* another system error; system_error holds it */
  PWP_ERR_TPM_UNREACHABLE = 8,        /* a sealed key needs the TPM, which does not answer */
  PWP_ERR_TPM_LIBRARIES_MISSING = 9,  /* the TSS2 libraries are not installed */
  PWP_ERR_NOT_UNSEALED = 10,          /* this TPM cannot unseal the key */
  PWP_ERR_TPM_REFUSED = 11,           /* the TPM refused for a passing reason */
  PWP_ERR_TPM_ANSWER_UNUSABLE = 12,   /* the TPM answered with something unusable */
  PWP_ERR_NO_STORE_PLACE = 13,        /* no folder for the key store, or it cannot be made */
  PWP_ERR_MALFORMED_CREDENTIAL = 14,  /* the credential is not a key export */
  PWP_ERR_NO_RESOURCE = 15,           /* memory (the secret arena included), descriptors */
  PWP_ERR_INVALID_ARGUMENT = 16,      /* a null pointer or flag the call does not take */
  PWP_ERR_BUFFER_TOO_SMALL = 17,      /* pwp_unprotect_into: *data_size says what is needed */
  PWP_ERR_USER_CHANGED = 18,          /* the effective user is not the one that opened */
  PWP_ERR_MACHINE_SCOPE = 19,         /* PWP_LOCAL_MACHINE: no such scope here */
  PWP_NEW_PROTECTION_REQUIRED = 20,   /* success, asked by PWP_VERIFY_PROTECTION: the
                                         blob opened and should be protected again */
  PWP_ERR_SECRET_NOT_FOUND = 21,      /* no named secret has the attributes asked for */
  PWP_ERR_SECRETS_READ_ONLY = 22      /* this setup keeps no named secrets (read-only,
                                         credential only): the message says which */
} pwp_code;

/* The longest line a pwp_error holds, its terminating zero included. */
#define PWP_MESSAGE_SIZE 1024

/* A failure, described. The caller owns it; every function that takes one
 * fills it on failure and leaves it untouched on success. message is the
 * line pwprotect or pwunprotect print for the same refusal, without the
 * program's name in front and without a line end: UTF-8, in the language
 * the environment named when the context was opened, cut at a character
 * boundary if it is longer. */
typedef struct pwp_error {
  pwp_code code;
  int system_error; /* errno where the refusal names one, else 0 */
  char message[PWP_MESSAGE_SIZE];
} pwp_error;

/* Flags. PWP_UI_FORBIDDEN is CRYPTPROTECT_UI_FORBIDDEN's counterpart and is
 * accepted: no user interface ever exists here. PWP_LOCAL_MACHINE asks for
 * a machine scope, which has no honest meaning on this system: refused with
 * PWP_ERR_MACHINE_SCOPE. PWP_VERIFY_PROTECTION, CRYPTPROTECT_VERIFY_PROTECTION's
 * counterpart, is taken by pwp_unprotect and pwp_unprotect_into only: the
 * blob is opened as without it, and the call returns
 * PWP_NEW_PROTECTION_REQUIRED instead of PWP_OK when the key the blob names
 * is no longer the one new blobs are made with (pwprotect-keys rotate named
 * another). Any other bit: PWP_ERR_INVALID_ARGUMENT, which is also what a
 * library that predates PWP_VERIFY_PROTECTION answers it with. */
#define PWP_UI_FORBIDDEN 0x1u
#define PWP_LOCAL_MACHINE 0x4u
#define PWP_VERIFY_PROTECTION 0x40u

typedef struct pwp_context pwp_context;

/* The library's version, as PWP_VERSION_NUMBER and as "1.1.0". */
unsigned long pwp_version(void);
const char *pwp_version_string(void);

/* Opens a context for the effective user. The environment (where the keys
 * are, the TPM's TCTI, the language of messages) is read now and never
 * again. Keys are cached by GUID; a rotation is noticed at the next
 * pwp_protect. flags: 0. */
pwp_code pwp_open(pwp_context **context, unsigned int flags, pwp_error *error);

/* Wipes the cached keys and frees the context. NULL is accepted. */
void pwp_close(pwp_context *context);

/* Protects size bytes at data. entropy (may be NULL with entropy_size 0) is
 * needed again to unprotect. description is UTF-8, stored in the blob
 * (NULL: none); one that is not UTF-8 is refused with
 * PWP_ERR_INVALID_ARGUMENT. On success *blob holds *blob_size bytes, to be freed with
 * pwp_free. A NULL data pointer is refused with PWP_ERR_EMPTY_DATA; a
 * non-null one with size 0 is protected. */
pwp_code pwp_protect(pwp_context *context, const void *data, size_t size, const void *entropy,
                     size_t entropy_size, const char *description, unsigned int flags,
                     unsigned char **blob, size_t *blob_size, pwp_error *error);

/* Opens a blob made for this user, with the entropy it was made with. On
 * success *data holds *data_size bytes in the library's secret memory,
 * followed by a zero byte that is not counted; free it with pwp_free. When
 * description is not NULL, *description receives the blob's description as
 * UTF-8 (free it with pwp_free). On failure nothing is returned. flags:
 * PWP_UI_FORBIDDEN, PWP_VERIFY_PROTECTION. With PWP_VERIFY_PROTECTION the
 * key store is read as pwp_protect reads it, for the key new blobs get (and
 * refused where pwp_protect would be); PWP_NEW_PROTECTION_REQUIRED then
 * returns the data as PWP_OK does. */
pwp_code pwp_unprotect(pwp_context *context, const void *blob, size_t blob_size,
                       const void *entropy, size_t entropy_size, unsigned int flags,
                       unsigned char **data, size_t *data_size, char **description,
                       pwp_error *error);

/* pwp_unprotect into the caller's buffer: nothing is allocated for the
 * caller. *data_size receives the size of the data; when it exceeds
 * buffer_size the call returns PWP_ERR_BUFFER_TOO_SMALL and writes nothing
 * into buffer. */
pwp_code pwp_unprotect_into(pwp_context *context, const void *blob, size_t blob_size,
                            const void *entropy, size_t entropy_size, unsigned int flags,
                            void *buffer, size_t buffer_size, size_t *data_size,
                            pwp_error *error);

/* What pwprotect does with a line: text (UTF-8, size bytes) as UTF-16,
 * described "psw", without entropy, as uppercase hex. *hex is zero-ended,
 * freed with pwp_free. An empty text is refused as pwprotect refuses an
 * empty line (PWP_ERR_EMPTY_DATA); text that is not UTF-8 gives
 * PWP_ERR_INVALID_ARGUMENT. */
pwp_code pwp_protect_text(pwp_context *context, const char *text, size_t size, char **hex,
                          pwp_error *error);

/* What pwunprotect does with a line: hex (either case, white space around
 * it ignored; zero-ended) opened to the text, as UTF-8, zero-ended, in the
 * library's secret memory; free it with pwp_free. It takes no flags: to
 * learn whether the line should be protected again, pass its bytes to
 * pwp_unprotect with PWP_VERIFY_PROTECTION. */
pwp_code pwp_unprotect_text(pwp_context *context, const char *hex, char **text,
                            pwp_error *error);

/* Named secrets: a label and secret bytes kept under a set of attributes
 * (name -> value, UTF-8 strings; names not empty and not repeated in one
 * set), in the user's store beside the keys, one record per file. The
 * attributes and the label are protected with the secret: the folder shows
 * how many records there are and their sizes, nothing else. A set of
 * attributes matches a record when every attribute given is one of the
 * record's (the record may have more); an empty set matches every record.
 * A record that does not open (damaged, another user's, a key gone) is
 * passed over and counted; the others are still served. */
typedef struct pwp_attribute {
  const char *name;
  const char *value;
} pwp_attribute;

/* What a look-up or a search shows of one record; valid during the call of
 * the visitor only. The secret is never in it. Times are seconds since the
 * epoch (UTC). */
typedef struct pwp_secret_info {
  const char *label;
  const pwp_attribute *attributes;
  size_t attribute_count;
  long long created;
  long long modified;
} pwp_secret_info;

/* Called once per record; a non-zero return stops the walk (the call still
 * returns PWP_OK). */
typedef int (*pwp_secret_visitor)(const pwp_secret_info *info, void *user);

/* Stores size bytes at secret (NULL with size 0: an empty secret) under the
 * attributes, with a label (UTF-8, NULL: empty), replacing the record with
 * exactly these attributes if there is one (it keeps its created time).
 * The record is written whole or not at all. flags: 0. */
pwp_code pwp_secret_store(pwp_context *context, const pwp_attribute *attributes,
                          size_t attribute_count, const char *label, const void *secret,
                          size_t size, unsigned int flags, pwp_error *error);

/* The secret of the record the attributes match (the most recently
 * modified, when several do): *secret holds *size bytes in the library's
 * secret memory, followed by a zero byte that is not counted; free it with
 * pwp_free. visit (may be NULL) is shown that record. No match:
 * PWP_ERR_SECRET_NOT_FOUND. flags: 0. */
pwp_code pwp_secret_lookup(pwp_context *context, const pwp_attribute *attributes,
                           size_t attribute_count, unsigned int flags, pwp_secret_visitor visit,
                           void *user, unsigned char **secret, size_t *size, pwp_error *error);

/* Removes every record the attributes match; *cleared (may be NULL)
 * receives how many. No match is not a failure. flags: 0. */
pwp_code pwp_secret_clear(pwp_context *context, const pwp_attribute *attributes,
                          size_t attribute_count, unsigned int flags, size_t *cleared,
                          pwp_error *error);

/* Shows visit every record the attributes match, most recently modified
 * first. *unreadable (may be NULL) receives how many records did not open.
 * flags: 0. */
pwp_code pwp_secret_search(pwp_context *context, const pwp_attribute *attributes,
                           size_t attribute_count, unsigned int flags, pwp_secret_visitor visit,
                           void *user, size_t *unreadable, pwp_error *error);

/* Wipes and frees what the library returned. NULL is accepted. */
void pwp_free(void *memory);

/* The English name of a code ("PWP_ERR_NOT_OPENED"), for logs; never NULL. */
const char *pwp_code_name(pwp_code code);

#ifdef __cplusplus
}
#endif

#endif /* PWPROTECT_PWPROTECT_H */
