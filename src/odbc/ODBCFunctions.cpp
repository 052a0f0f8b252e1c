/*
 * Answers which ODBC functions the driver supports, from one constant table of function ids. The
 * requested id selects the shape of the answer: a bitmap, an array of flags or a single flag. The
 * two bulk answers are built in a zeroed local buffer and copied out whole, so ids that are absent
 * or marked as not implemented read as unsupported. Nothing is modified after compilation, so
 * calls need no lock.
 */
#include "odbc/ODBCFunctions.h"

#include <cstring>
#include <iterator>

namespace tarnell {

namespace {

struct TFunctionEntry {
  SQLUSMALLINT Id;
  bool Implemented;  // false: the export answers HYC00 until its handle kind is built
};

// Every exported ODBC function with an SQL_API id. SQLBulkOperations is
// exported but never implemented.
constexpr TFunctionEntry Functions[] = {
    {SQL_API_SQLALLOCHANDLE, true},      {SQL_API_SQLFREEHANDLE, true},
    {SQL_API_SQLGETFUNCTIONS, true},     {SQL_API_SQLGETDIAGREC, true},
    {SQL_API_SQLGETDIAGFIELD, true},     {SQL_API_SQLGETENVATTR, true},
    {SQL_API_SQLSETENVATTR, true},       {SQL_API_SQLENDTRAN, true},
    {SQL_API_SQLGETCURSORNAME, true},   {SQL_API_SQLSETCURSORNAME, true},
    {SQL_API_SQLBULKOPERATIONS, false},
    // Driver and data-source information.
    {SQL_API_SQLGETINFO, true},
    // Connections.
    {SQL_API_SQLGETCONNECTATTR, true},   {SQL_API_SQLSETCONNECTATTR, true},
    {SQL_API_SQLCONNECT, true},          {SQL_API_SQLDRIVERCONNECT, true},
    {SQL_API_SQLDISCONNECT, true},       {SQL_API_SQLNATIVESQL, true},
    // Statements.
    {SQL_API_SQLGETSTMTATTR, true},     {SQL_API_SQLSETSTMTATTR, true},
    {SQL_API_SQLPREPARE, true},         {SQL_API_SQLEXECUTE, true},
    {SQL_API_SQLEXECDIRECT, true},      {SQL_API_SQLPARAMDATA, true},
    {SQL_API_SQLPUTDATA, true},         {SQL_API_SQLROWCOUNT, true},
    {SQL_API_SQLNUMPARAMS, true},       {SQL_API_SQLMORERESULTS, true},
    {SQL_API_SQLGETDATA, true},         {SQL_API_SQLFETCH, true},
    {SQL_API_SQLFETCHSCROLL, true},     {SQL_API_SQLEXTENDEDFETCH, true},
    {SQL_API_SQLCANCEL, true},          {SQL_API_SQLCLOSECURSOR, true},
    {SQL_API_SQLFREESTMT, true},        {SQL_API_SQLSETPOS, true},
    // Descriptors.
    {SQL_API_SQLCOPYDESC, true},         {SQL_API_SQLGETDESCFIELD, true},
    {SQL_API_SQLSETDESCFIELD, true},     {SQL_API_SQLGETDESCREC, true},
    {SQL_API_SQLSETDESCREC, true},
    // Column and parameter description.
    {SQL_API_SQLBINDCOL, true},         {SQL_API_SQLBINDPARAMETER, true},
    {SQL_API_SQLDESCRIBECOL, true},     {SQL_API_SQLCOLATTRIBUTE, true},
    {SQL_API_SQLDESCRIBEPARAM, true},   {SQL_API_SQLNUMRESULTCOLS, true},
    // Catalog functions.
    {SQL_API_SQLGETTYPEINFO, true},     {SQL_API_SQLTABLES, true},
    {SQL_API_SQLCOLUMNS, true},         {SQL_API_SQLCOLUMNPRIVILEGES, true},
    {SQL_API_SQLTABLEPRIVILEGES, true}, {SQL_API_SQLPRIMARYKEYS, true},
    {SQL_API_SQLFOREIGNKEYS, true},     {SQL_API_SQLSPECIALCOLUMNS, true},
    {SQL_API_SQLSTATISTICS, true},      {SQL_API_SQLPROCEDURES, true},
    {SQL_API_SQLPROCEDURECOLUMNS, true},
};
// Adding or removing an export means changing the table and this count together, or the build
// stops.
static_assert(std::size(Functions) == 58, "one entry per exported ODBC function");

// Covers ids 0 to 99 only. The caller's array must have room for all 100 elements, since it is
// filled whole.
constexpr int AllFunctionsSize = 100;                          // SQL_API_ALL_FUNCTIONS flags
constexpr int ODBC3FunctionsSize = SQL_API_ODBC3_ALL_FUNCTIONS_SIZE;  // 16-bit words

}  // namespace

// An id missing from the table gets the same answer as one listed with false.
bool IsFunctionImplemented(SQLUSMALLINT functionId) {
  for (const TFunctionEntry& f : Functions)
    if (f.Id == functionId) return f.Implemented;
  return false;
}

void GetFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported) {
  if (!supported) return;
  if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
    SQLUSMALLINT bitmap[ODBC3FunctionsSize] = {};
    // The upper bits of the id choose the 16-bit word and the low four bits the position in it.
    // SQL_API_SQLALLOCHANDLE is 1001: 1001 >> 4 is word 62, 1001 & 15 is bit 9, so word 62 gains
    // 0x0200.
    for (const TFunctionEntry& f : Functions)
      if (f.Implemented) bitmap[f.Id >> 4] |= SQLUSMALLINT(1u << (f.Id & 0xF));
    std::memcpy(supported, bitmap, sizeof bitmap);
  } else if (functionId == SQL_API_ALL_FUNCTIONS) {
    SQLUSMALLINT flags[AllFunctionsSize] = {};
    // Ids of 100 and above, such as 1001, have no slot in this older form; the bound keeps them
    // from being written past the array.
    for (const TFunctionEntry& f : Functions)
      if (f.Implemented && f.Id < AllFunctionsSize) flags[f.Id] = SQL_TRUE;
    std::memcpy(supported, flags, sizeof flags);
  } else {
    const SQLUSMALLINT flag = IsFunctionImplemented(functionId) ? SQL_TRUE : SQL_FALSE;
    // Copying bytes sets no alignment demand on the caller's pointer.
    std::memcpy(supported, &flag, sizeof flag);
  }
}

}  // namespace tarnell
