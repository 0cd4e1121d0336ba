// The engine's SRTP transport is the only user of libsrtp2, which brings NSS and NSPR (five more
// shared objects) into every process that loads this library. The engine archive's calls land
// here instead, and libsrtp2 is opened on the first call: a process that never starts a secured
// media transport (the help, the tool modes, the service) never loads it. Without the library
// each call fails the way the real one does on a fault, and the engine's transport reports that
// it could not start.
#include <srtp2/auth.h>
#include <srtp2/srtp.h>

#include "LazyLibrary.h"

namespace {

// Debian's (bookworm's) major.
ZARN_LAZY_LIBRARY(Srtp, "libsrtp2.so.1")

}  // namespace

#define ZRTC_SRTP_FORWARD(ret, name, params, args) \
  ZARN_LAZY_FORWARD(Srtp, srtp_err_status_fail, ret, name, params, args)

ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_init, (), ())
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_shutdown, (), ())
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_install_event_handler, (srtp_event_handler_func_t func),
                  (func))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_replace_auth_type,
                  (const srtp_auth_type_t* type, srtp_auth_type_id_t id), (type, id))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtp,
                  (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtcp,
                  (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_create, (srtp_t * session, const srtp_policy_t* policy),
                  (session, policy))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_update, (srtp_t session, const srtp_policy_t* policy),
                  (session, policy))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_dealloc, (srtp_t session), (session))
ZRTC_SRTP_FORWARD(void, srtp_set_user_data, (srtp_t session, void* data), (session, data))
ZRTC_SRTP_FORWARD(void*, srtp_get_user_data, (srtp_t session), (session))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_protect, (srtp_t session, void* header, int* length),
                  (session, header, length))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_unprotect, (srtp_t session, void* header, int* length),
                  (session, header, length))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_protect_rtcp,
                  (srtp_t session, void* header, int* length), (session, header, length))
ZRTC_SRTP_FORWARD(srtp_err_status_t, srtp_unprotect_rtcp,
                  (srtp_t session, void* header, int* length), (session, header, length))

#undef ZRTC_SRTP_FORWARD
