// The vault's commands as the page calls them through the command road: the store's answers and
// files, the order of the checks of each command, this platform's wrapping-key answers, and the
// exact error objects the page receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "commands/product_router.h"
#include "identity/device_keys/binary_argument.h"
#include "identity/device_keys/device_key_commands.h"
#include "identity/device_keys/device_key_store.h"
#include "support/road_fixture.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;

// The answers as the page receives them.
std::string error_object(std::string_view name, std::string_view message) {
    // Members come in name order, message before name, as in the record's JSON. The texts are
    // spliced in unescaped, so they must hold no quote or backslash.
    return "error:{\"message\":\"" + std::string(message) + "\",\"name\":\"" + std::string(name) +
           "\"}";
}
std::string invalid_input(std::string_view message) {
    return error_object("InvalidInput", message);
}
std::string invalid_name(std::string_view message) {
    return error_object("InvalidName", message);
}
// Every key-using command gives this answer once its arguments pass.
const std::string kNoOsKey =
    error_object("KeyUnavailable", "no OS-held wrapping key on this platform yet");

// {"name": name, "value": value} as call arguments.
std::string put_args(std::string_view name, std::string_view value) {
    // These are spliced in unescaped as well. The value is the base64url text that the command
    // decodes.
    return "{\"name\":\"" + std::string(name) + "\",\"value\":\"" + std::string(value) + "\"}";
}
std::string name_args(std::string_view name) {
    return "{\"name\":\"" + std::string(name) + "\"}";
}
std::string wrap_args(std::string_view data, std::string_view aad) {
    return "{\"data\":\"" + std::string(data) + "\",\"aad\":\"" + std::string(aad) + "\"}";
}

class VaultRoadTest : public testing::RoadFixture {
protected:
    void SetUp() override {
        // Commands are registered on the router before the road starts. The vault is given the
        // identifier inc.qorv.tavro, which is the folder store() expects under the data base.
        register_device_key_commands(router_);
        start(router_);
        platform_->folders().set_app_data_base(data_.path());
        app_->manage(std::make_shared<DeviceKeyVault>(DeviceKeyVault{"inc.qorv.tavro"}));
    }

    fs::path store() const { return data_.path() / "inc.qorv.tavro" / "device-keys"; }

    commands::ProductRouter router_;
    testing::TempDir data_;
};

TEST_F(VaultRoadTest, PutGetDeleteKeepOneFilePerName) {
    // Reading or deleting a missing entry answers ok:null and creates nothing, not even the
    // folder.
    EXPECT_EQ(call("dk_store_get", name_args("wallet")), "ok:null");
    EXPECT_EQ(call("dk_store_delete", name_args("wallet")), "ok:null");
    EXPECT_FALSE(fs::exists(store()));

    // The file holds the decoded bytes, and get returns the same unpadded base64url text.
    EXPECT_EQ(call("dk_store_put", put_args("wallet", "c2VjcmV0IGtleSBieXRlcw")), "ok:null");
    EXPECT_EQ(testing::read_file(store() / "wallet"), "secret key bytes");
    EXPECT_EQ(call("dk_store_get", name_args("wallet")), R"(ok:"c2VjcmV0IGtleSBieXRlcw")");
    struct stat st {};
    ASSERT_EQ(::stat((store() / "wallet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // "AA" is one zero byte; the empty text an empty entry, which is there.
    EXPECT_EQ(call("dk_store_put", put_args("wallet", "AA")), "ok:null");
    EXPECT_EQ(testing::read_file(store() / "wallet"), std::string(1, '\0'));
    EXPECT_EQ(call("dk_store_put", put_args("wallet", "")), "ok:null");
    EXPECT_EQ(call("dk_store_get", name_args("wallet")), R"(ok:"")");

    // A second entry shows that delete removes only its own file.
    EXPECT_EQ(call("dk_store_put", put_args("other", "b3RoZXI")), "ok:null");
    EXPECT_EQ(call("dk_store_delete", name_args("wallet")), "ok:null");
    EXPECT_EQ(call("dk_store_get", name_args("wallet")), "ok:null");
    EXPECT_EQ(call("dk_store_get", name_args("other")), R"(ok:"b3RoZXI")");
}

TEST_F(VaultRoadTest, BadNamesAreRefusedByEveryStoreCommand) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "a store name is 1 to 64 characters"},
        {std::string(65, 'k'), "a store name is 1 to 64 characters"},
        {".hidden", "a store name starts with a letter or digit"},
        {"..", "a store name starts with a letter or digit"},
        {"a/b", "a store name uses only A-Z a-z 0-9 . _ -"},
        {"a b", "a store name uses only A-Z a-z 0-9 . _ -"},
    };
    // Each store command gives the same InvalidName object for each bad name.
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(call("dk_store_get", name_args(name)), invalid_name(message)) << name;
        EXPECT_EQ(call("dk_store_put", put_args(name, "AA")), invalid_name(message)) << name;
        EXPECT_EQ(call("dk_store_delete", name_args(name)), invalid_name(message)) << name;
    }
    // 64 characters is the longest name accepted.
    EXPECT_EQ(call("dk_store_put", put_args(std::string(64, 'k'), "AA")), "ok:null");
    // When both the name and the value are bad, the name's error is the one reported.
    EXPECT_EQ(call("dk_store_put", put_args("bad name", "not base64!")),
              invalid_name("a store name uses only A-Z a-z 0-9 . _ -"));
}

TEST_F(VaultRoadTest, ValueTextsAreCappedThenDecodedThenSized) {
    struct Case {
        std::string value;
        std::string answer;
    };
    // 4 MiB is 4,194,304 bytes. Its 1,398,101 full groups of three bytes take 5,592,404
    // characters, and the last byte takes two more, for 5,592,406. 5,592,407 characters decode to
    // 4,194,305 bytes and 5,592,408 to 4,194,306; both are past 4 MiB but within the 5,592,408
    // text cap.
    const Case cases[] = {
        // 4 MiB exactly.
        {std::string(5'592'406, 'A'), "ok:null"},
        // Texts within the cap whose bytes are not: refused by the store step.
        {std::string(5'592'407, 'A'), invalid_input("value is too large")},
        {std::string(5'592'408, 'A'), invalid_input("value is too large")},
        // Over the cap: refused unread, base64url or not.
        {std::string(5'592'409, 'A'), invalid_input("value is too large")},
        {std::string(5'592'409, '!'), invalid_input("value is too large")},
        {"AA==", invalid_input("value is not unpadded base64url")},
        {"AA AA", invalid_input("value is not unpadded base64url")},
        {"a+b/", invalid_input("value is not unpadded base64url")},
        {"A", invalid_input("value is not unpadded base64url")},
        {"AAAAA", invalid_input("value is not unpadded base64url")},
        {"AB", invalid_input("value is not unpadded base64url")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("dk_store_put", put_args("big", c.value)), c.answer) << c.value.size();
    }
    // The refused puts left the 4 MiB entry from the first case in place.
    EXPECT_EQ(fs::file_size(store() / "big"), 4u * 1024 * 1024);
}

TEST_F(VaultRoadTest, TheFolderIsResolvedBeforeTheNameOnlyWhenReadingOrDeleting) {
    // With no data folder set, get and delete resolve the folder before checking the name, so even
    // ".." gets the folder error.
    platform_->folders().set_app_data_base(std::nullopt);
    const std::string unknown =
        error_object("UnknownError", "known folder not configured: application data");
    EXPECT_EQ(call("dk_store_get", name_args("..")), unknown);
    EXPECT_EQ(call("dk_store_delete", name_args("..")), unknown);
    // A put checks what it was given first.
    EXPECT_EQ(call("dk_store_put", put_args("..", "AA")),
              invalid_name("a store name starts with a letter or digit"));
    // put checks the name, then caps and decodes the value, and only then asks for the folder. The
    // size check comes after the folder, so the 5,592,408 text, over 4 MiB once decoded, still
    // meets the folder error.
    EXPECT_EQ(call("dk_store_put", put_args("k", "A")),
              invalid_input("value is not unpadded base64url"));
    EXPECT_EQ(call("dk_store_put", put_args("k", std::string(5'592'408, 'A'))), unknown);
    EXPECT_EQ(call("dk_store_put", put_args("k", "AA")), unknown);
}

// The page hears which file failed by its place in the data folder, never by the user's home path.
TEST_F(VaultRoadTest, FileFailuresAreUnknownErrorsThatKeepTheOldValue) {
    EXPECT_EQ(call("dk_store_put", put_args("k", "b2xk")), "ok:null");
    // A directory with content at the entry's place makes the rename over it fail.
    fs::create_directories(store() / "taken" / "inside");
    const std::string taken = "device-keys/taken";
    EXPECT_EQ(call("dk_store_put", put_args("taken", "AA")),
              error_object("UnknownError", "rename over " + taken + ": Is a directory"));
    EXPECT_EQ(call("dk_store_get", name_args("taken")),
              error_object("UnknownError", "read " + taken + ": Is a directory"));
    EXPECT_EQ(call("dk_store_delete", name_args("taken")),
              error_object("UnknownError", "remove " + taken + ": Is a directory"));
    std::set<std::string> names;
    // After the failed put, no temporary file remains beside the entries.
    for (const auto& entry : fs::directory_iterator(store())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"k", "taken"}));
    // The entry written before the failures is untouched.
    EXPECT_EQ(call("dk_store_get", name_args("k")), R"(ok:"b2xk")");
}

// A file where the store's folder should be: no entry can be there, so a read finds none and a
// delete has nothing to do, as with a missing folder; a put cannot make the folder and says so.
TEST_F(VaultRoadTest, AFileWhereTheStoreFolderShouldBeHoldsNoEntry) {
    testing::write_file(store(), "not a folder");
    EXPECT_EQ(call("dk_store_get", name_args("wallet")), "ok:null");
    EXPECT_EQ(call("dk_store_delete", name_args("wallet")), "ok:null");
    EXPECT_EQ(call("dk_store_put", put_args("wallet", "AA")),
              error_object("UnknownError", "create folder device-keys: Not a directory"));
    // The failed put leaves the file in the folder's place as it was.
    EXPECT_EQ(testing::read_file(store()), "not a folder");
}

TEST_F(VaultRoadTest, ArgumentsThatDoNotReadAreTheRoadsMessages) {
    // These are the road's own messages, sent as a quoted string rather than an error object. A
    // missing name is reported before a missing value, and null or a number where text is needed
    // names the type it found.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})",
         "invalid args `name` for command `dk_store_put`: command dk_store_put missing "
         "required key name"},
        {R"({"name":"k"})",
         "invalid args `value` for command `dk_store_put`: command "
         "dk_store_put missing required key value"},
        {R"({"name":"k","value":null})",
         "invalid args `value` for command `dk_store_put`: invalid type: null, expected a string"},
        {R"({"name":7,"value":"AA"})",
         "invalid args `name` for command `dk_store_put`: invalid type: integer `7`, expected a "
         "string"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(call("dk_store_put", args), "error:\"" + message + "\"") << args;
    }
    EXPECT_EQ(
        call("dk_wrap", R"({"data":"AA"})"),
        R"(error:"invalid args `aad` for command `dk_wrap`: command dk_wrap missing required key aad")");
    // A bytes payload carries no named keys, so dk_store_get reports that it has no value for
    // name.
    EXPECT_EQ(
        wait_reply(page().page_invoke_bytes("dk_store_get", platform::Bytes{1})),
        R"(error:"invalid args `name` for command `dk_store_get`: command dk_store_get expected a value for key name but the IPC call used a bytes payload")");
}

TEST_F(VaultRoadTest, ThisPlatformHoldsNoWrappingKeyButChecksEveryArgumentFirst) {
    // On this platform the three key-using commands answer KeyUnavailable, even with empty data
    // and aad.
    EXPECT_EQ(call("dk_ensure"), kNoOsKey);
    EXPECT_EQ(call("dk_wrap", wrap_args("", "")), kNoOsKey);
    EXPECT_EQ(call("dk_unwrap", wrap_args("", "")), kNoOsKey);
    // Reset and destroy succeed again and again with nothing to act on, and destroy ignores keys
    // it does not read.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("dk_reset_wrapping_key"), "ok:null");
        EXPECT_EQ(call("dk_destroy", R"({"ignored":true})"), "ok:null");
    }

    struct Case {
        std::string command;
        std::string data;
        std::string aad;
        std::string answer;
    };
    // The caps seen here are 5,592,408 characters for data to wrap, 5,592,492 for data to unwrap,
    // and 5,464 for aad (4,098 bytes). data is capped and decoded before aad is looked at, so a
    // bad data text is reported even beside an oversized aad. Only valid arguments reach
    // KeyUnavailable.
    const Case cases[] = {
        {"dk_wrap", std::string(5'592'408, 'A'), "", kNoOsKey},
        {"dk_wrap", std::string(5'592'409, 'A'), "", invalid_input("data is too large")},
        {"dk_unwrap", std::string(5'592'492, 'A'), "", kNoOsKey},
        {"dk_unwrap", std::string(5'592'493, 'A'), "", invalid_input("data is too large")},
        {"dk_wrap", "", std::string(5'464, 'A'), kNoOsKey},
        {"dk_wrap", "", std::string(5'465, 'A'), invalid_input("aad is too large")},
        {"dk_unwrap", "", std::string(5'465, 'A'), invalid_input("aad is too large")},
        {"dk_wrap", "AA==", "AA==", invalid_input("data is not unpadded base64url")},
        {"dk_unwrap", "AB", std::string(5'465, 'A'),
         invalid_input("data is not unpadded base64url")},
        {"dk_unwrap", "AAAA", "a/b", invalid_input("aad is not unpadded base64url")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.command, wrap_args(c.data, c.aad)), c.answer)
            << c.command << " " << c.data.size() << " " << c.aad.size();
    }
}

TEST_F(VaultRoadTest, ThePrfIsNotSupportedHere) {
    // The answer is false whether or not arguments are sent.
    EXPECT_EQ(call("dk_passkey_prf_supported"), "ok:false");
    EXPECT_EQ(call("dk_passkey_prf_supported", R"({"request":1})"), "ok:false");
}

}  // namespace
}  // namespace tavro::identity
