/* Orvel_Core: the target link library. These fifteen functions are its whole interface.
 *
 * Status pair: every call that reports a status takes a text buffer of at least 100 bytes and a
 * one-byte length cell; the library copies its status text (Latin-1, no terminating zero) into
 * them. Result bytes are 0 for success and a small number for a failure.
 *
 * Calls are synchronous, must run on one thread and must never overlap, also not from inside the
 * poll callback.
 */
#ifndef ORVEL_CORE_H
#define ORVEL_CORE_H

#include <stdint.h>

#if defined(ORVEL_CORE_BUILDING)
#define ORVEL_API __attribute__((visibility("default")))
#else
#define ORVEL_API
#endif

/* Result of DoWriteCRC, with this status and nothing sent, when page 0 was not erased since the
 * last import: the page-0 checksum word on the target stays as it is. A download of a file that
 * puts no data into page 0 ends here, and that is no failure: like every result other than 1. */
#define ORVEL_RESULT_PAGE0_KEPT 2
#define ORVEL_STATUS_PAGE0_KEPT "Page 0 not erased, checksum word kept"

/* Status of DoPageWrite and DoWriteCRC, with result 1, when the target answered every request but
 * the checksum it computed over the page differs from the image's: the bytes did not arrive as
 * sent. Any other failure of those calls is the link's or the target's silence. */
#define ORVEL_STATUS_CHECKSUM_MISMATCH "CS Error"
#define ORVEL_STATUS_PAGE0_CHECKSUM_MISMATCH "Page 0 CS error"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on every turn of every wait for the dongle with (context, -1, 0); non-zero stops the wait.
 */
typedef int (*OrvelPollCallback)(void* context, int32_t value, int32_t spare);
/* Stored by the library and never called. */
typedef int (*OrvelMessageCallback)(void* context, const char* text);

ORVEL_API uint8_t OpenDongle(char* statusText, uint8_t* statusLength);
ORVEL_API uint8_t GetDongleStatus(char* statusText, uint8_t* statusLength);
ORVEL_API uint8_t DoReadDongleIdent(uint32_t selector, char* statusText, uint8_t* statusLength);
ORVEL_API uint8_t InitLinKernel(char* statusText, uint8_t* statusLength, char* variant);
ORVEL_API uint8_t AssignNAD(char* statusText, uint8_t* statusLength, uint32_t newNad);
ORVEL_API uint8_t ReadByIdentifier(char* statusText, uint8_t* statusLength, uint32_t identifier,
                                   uint8_t* data);
ORVEL_API uint8_t DoResetKernel(char* statusText, uint8_t* statusLength);
ORVEL_API uint8_t ImportHexData(const char* path, char* statusText, uint8_t* statusLength);
ORVEL_API void GetImportInfo(uint32_t* highestAddress, uint32_t* importedBytes,
                             uint8_t* pagesToErase, uint32_t* addressOffset);
ORVEL_API uint8_t DoPageErase(char* statusText, uint8_t* statusLength, uint8_t* pagesErased);
ORVEL_API uint8_t DoPageWrite(char* statusText, uint8_t* statusLength, uint8_t* allErased);
ORVEL_API uint8_t DoWriteCRC(char* statusText, uint8_t* statusLength, uint32_t page0WordChoice);
ORVEL_API void GetDLLInfo(char* statusText, uint8_t* statusLength);
ORVEL_API void SetCallbacks(void* context, OrvelMessageCallback messageCallback,
                            OrvelPollCallback pollCallback);
ORVEL_API uint8_t CloseDongle(void);

#ifdef __cplusplus
}
#endif

#endif
