// The native sign-in's commands on the product router: identity_sign_in_prepare,
// identity_sign_in_start and identity_sign_in_finish (sign_in_prepare.h, sign_in_start.h,
// sign_in_finish.h), each an asynchronous row that receives the `SignInState` as `state`.
//
// The assembly registers the state in the setup step (with the settings of
// default_sign_in_settings and its own window call) and deep-link routing's `SignInReturnHandler`
// with take_sign_in_return (browser_return.h).
#pragma once

#include "commands/product_router.h"

namespace tavro::identity {

void register_sign_in_commands(commands::ProductRouter& router);

}  // namespace tavro::identity
