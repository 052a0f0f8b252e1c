/*
 * Checks the table of error codes and the exception type built on it. The tests start with the
 * lookup of names and texts, go on to the ways of constructing EHvError and of filling a text's
 * placeholders, and end with a real throw. They treat the codes as an unbroken run of integers
 * from 0 to kHvErrorCodeCount - 1.
 */
#include <gtest/gtest.h>

#include <set>

#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

TEST(EHvError, EveryCodeHasItsNameAndText) {
  // Two codes sharing a name would leave one entry here, so the size check after the loop fails on
  // duplicates.
  std::set<std::string_view> names;
  for (int code = 0; code < kHvErrorCodeCount; ++code) {
    const auto c = static_cast<THvErrorCode>(code);
    EXPECT_FALSE(HvErrorName(c).empty()) << code;
    EXPECT_EQ(HvErrorText(c).empty(), code == 0) << code;
    names.insert(HvErrorName(c));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kHvErrorCodeCount));
  // Pins one number, so a renumbering is caught even while names and texts still line up.
  EXPECT_EQ(static_cast<int>(THvErrorCode::seFTPEncryptionNoCompatibility), 218);
  EXPECT_EQ(HvErrorName(THvErrorCode::seObjectNotFound), "seObjectNotFound");
}

TEST(EHvError, TextsAsListed) {
  struct Case {
    THvErrorCode code;
    const char* text;
  } cases[] = {
      {THvErrorCode::seInternalError, "Internal Error"},
      {THvErrorCode::seAuthenticationFailed, "Authentication failed "},  // the trailing blank is part of it
      {THvErrorCode::seInvalidCipherAlgorithm, "Invalid cipher algorithm"},
      {THvErrorCode::seHashVerificationNotCorrespond,
       "The computed hash verification does not correspond to the recieved"},
      {THvErrorCode::seCertNotTrusted, "The certificate is not trusted by the trust provider"},
      {THvErrorCode::seFTPEncryptionNoCompatibility,
       "EncryptDataChannel and UseClearingControlChannel must be False when TLS protocol is no used"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HvErrorText(c.code), c.text);
    EXPECT_STREQ(EHvError(c.code).what(), c.text);
  }
}

TEST(EHvError, Constructors) {
  const EHvError success(THvErrorCode::seSuccess);
  EXPECT_EQ(success.ErrorCode(), THvErrorCode::seSuccess);
  EXPECT_STREQ(success.what(), "");

  // Built from a code alone, the exception keeps the placeholder as it is; CreateFmt below is what
  // fills it.
  const EHvError unfilled(THvErrorCode::seInvalidInputArg);
  EXPECT_STREQ(unfilled.what(), "Invalid input argument: %s");

  // A text without a code is filed under seInternalError.
  const EHvError plain("something broke");
  EXPECT_EQ(plain.ErrorCode(), THvErrorCode::seInternalError);
  EXPECT_EQ(plain.Message(), u"something broke");

  const auto formatted = EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidInputArg), {"Key"},
                                             THvErrorCode::seInvalidInputArg);
  EXPECT_STREQ(formatted.what(), "Invalid input argument: Key");
  const auto copy = formatted.Clone();
  EXPECT_STREQ(copy.what(), "Invalid input argument: Key");
  EXPECT_EQ(copy.ErrorCode(), THvErrorCode::seInvalidInputArg);
}

TEST(EHvError, FormatFillsInOrder) {
  EXPECT_EQ(FormatHvText("The protocol version of server is not compatible for SSH%d", {int64_t{2}}),
            "The protocol version of server is not compatible for SSH2");
  EXPECT_EQ(FormatHvText("Cannot assign a %s to a %s", {"TA", "TB"}), "Cannot assign a TA to a TB");
  // With no arguments left, %s stays in the text, while %% still shrinks to one percent sign.
  EXPECT_EQ(FormatHvText("100%% of %s", {}), "100% of %s");
}

TEST(EHvError, IsCaughtAsTheRootException) {
  try {
    RaiseHvError(THvErrorCode::seObjectNotFound);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Object not found");
    EXPECT_EQ(dynamic_cast<const EHvError&>(e).ErrorCode(), THvErrorCode::seObjectNotFound);
    return;
  }
  // Reached only if RaiseHvError returns, because the handler leaves the test.
  FAIL();
}

}  // namespace
}  // namespace tarnell
