// THvASN1Compiler: compiles an ASN.1 description text into a THvLexemInfo
// tree (TdsASN1.h), matches DER data against it and builds DER from the values
// put into it.
//
// Description syntax: a list of elements separated by blanks or commas; one
// element is
//   ["Name"] [OPTIONAL] [[n]] [IMPLICIT] KEYWORD[[]] [{ body }] [(fixed OID)]
// where KEYWORD is one of ANY ARRAY CHOICE BOOL INT BIT OCTSTR NULL OID UTF8STR
// PRINT TELETEX IA5STR UNISTR BMPSTR UTCTIME GENTIME SEQ SET; SEQ[] and SET[]
// are SEQUENCE OF and SET OF; a body gives the elements of a SEQ/SET, the
// alternatives of a CHOICE, the repeated pattern of an array, or the structure
// inside a BIT or OCTET STRING. Example:
//   SEQ {"A" INT, "B" OPTIONAL [0] INT, "C" INT}
//
// Matching never copies values: each node records where its element lies in
// the data, and the accessors read it from there. Matching recurses over the
// description only, so hostile data cannot drive it deeper than the
// description is; every length is checked against the data left before use.
#pragma once

#include <memory>
#include <string_view>

#include "core/MemoryStream.h"
#include "crypto/TdsASN1.h"

namespace tarnell {

// Appends a DER length: one octet below 128, else 0x80 | n and n octets.
void PutDerLength(Bytes& out, uint64_t length);

class THvASN1Compiler {
 public:
  THvASN1Compiler();
  ~THvASN1Compiler();
  THvASN1Compiler(const THvASN1Compiler&) = delete;
  THvASN1Compiler& operator=(const THvASN1Compiler&) = delete;

  // Compiles the description alone (seWrongDataFormat for a syntax error); true.
  bool Parse(std::string_view description);
  // Compiles, then matches a private copy of the data; false when it does not fit.
  bool Parse(std::string_view description, const Bytes& data);
  // Compiles, then matches from the stream's position to its end. The stream is
  // not owned and must outlive the tree.
  bool Parse(std::string_view description, MemoryStream& stream);

  // The first top-level element (seInternalError when there is none).
  THvLexemInfo& Root() const;
  THvLexemInfo& ValueByName(std::string_view name) const { return FLexemInfo->ValueByName(name); }
  THvLexemInfo& LexemByName(std::string_view name) const { return FLexemInfo->LexemByName(name); }

  // The DER of the top-level elements with the values assigned.
  Bytes Build() const;

 private:
  std::unique_ptr<THvLexemInfo> FLexemInfo;
  std::unique_ptr<MemoryStream> FStream;
};

}  // namespace tarnell
