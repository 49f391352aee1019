/*
 * Registers the three native sign-in commands on the product router, binding each command name to
 * its asynchronous handler for prepare, start and finish.
 */
#include "identity/sign_in/sign_in_commands.h"

#include "identity/sign_in/sign_in_finish.h"
#include "identity/sign_in/sign_in_prepare.h"
#include "identity/sign_in/sign_in_start.h"

namespace tavro::identity {

void register_sign_in_commands(commands::ProductRouter& router) {
    router.add<"identity_sign_in_prepare">(&identity_sign_in_prepare);
    router.add<"identity_sign_in_start">(&identity_sign_in_start);
    router.add<"identity_sign_in_finish">(&identity_sign_in_finish);
}

}  // namespace tavro::identity
