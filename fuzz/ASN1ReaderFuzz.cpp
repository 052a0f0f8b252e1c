// The ASN.1 reader: the bytes matched against the descriptions the library
// reads outside data with (certificates, names, extension values, key
// structures, algorithm parameters), and every value of a matched tree read in
// every form.
#include <iterator>
#include <string_view>

#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"
#include "fuzz/FuzzTarget.h"

namespace {

using namespace tarnell;

// Every accessor of every node; refusals are answers.
void ReadAll(THvLexemInfo& node) {
  auto attempt = [](auto&& read) {
    try {
      read();
    } catch (const Exception&) {
    }
  };
  if (!node.IsNull()) {
    attempt([&] { node.AsBytes(); });
    attempt([&] { node.AsString(); });
    attempt([&] { node.AsInteger(); });
    attempt([&] { node.AsBigInteger(); });
    attempt([&] { node.AsOID(); });
    attempt([&] { node.AsUTCDateTime(); });
    attempt([&] { node.EncodedData(); });
  }
  for (int i = 0; i < node.ElemCount(); ++i) ReadAll(node.Elems(i));
  for (int i = 0; i < node.ValueCount(); ++i) ReadAll(node.Values(i));
}

}  // namespace

TARNELL_FUZZ_TARGET(asn1_reader) {
  const Bytes input(data, data + size);
  // The first octet picks the description; the rest is the data.
  const std::string_view descriptions[] = {
      kCertificateTemplate,
      kDistinguishedNameTemplate,
      R"(SEQ {"A" INT, "B" OPTIONAL [0] INT, "C" OPTIONAL [1] IMPLICIT OCTSTR, "D" CHOICE {UTCTIME, GENTIME}, "E" SET[] {ANY}})",
      R"("Data" BIT {SEQ {"X" INT, "Y" OPTIONAL BOOL}})",
  };
  if (!input.empty()) {
    const Bytes rest(input.begin() + 1, input.end());
    try {
      THvASN1Compiler compiler;
      if (compiler.Parse(descriptions[input[0] % std::size(descriptions)], rest)) ReadAll(compiler.Root());
    } catch (const Exception&) {
    }
  }
  // The structures read through their own classes.
  for (const char* oid : {"2.5.29.19", "2.5.29.10", "2.5.29.15", "2.5.29.37", "2.5.29.14", "2.5.29.35", "2.5.29.1",
                          "2.5.29.32", "2.5.29.33", "2.5.29.17", "2.5.29.9"}) {
    try {
      THvCertificateExtension::CreateFor(oid, input, true)->ToString();
    } catch (const Exception&) {
    }
  }
  auto attempt = [](auto&& step) {
    try {
      step();
    } catch (const Exception&) {
    }
  };
  attempt([&] { THvPSSParams().Decode(input); });
  attempt([&] { THvOAEPParams().Decode(input); });
  attempt([&] { THvKey().ImportPublicKeyInfo(input); });
  for (auto algorithm : {THvAsymmetricAlgorithm::aaRSA, THvAsymmetricAlgorithm::aaDSA, THvAsymmetricAlgorithm::aaEC})
    attempt([&] { THvKey().ImportPrivateKey(input, algorithm); });
}
