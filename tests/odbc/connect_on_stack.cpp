// Connects through unixODBC on a thread of its own whose stack is the given
// size, runs SELECT 6 * 7 and disconnects; prints the answer and how much of
// the stack the thread used (bytes from its top, the thread's own data that
// the C library keeps there included). A stack too small ends the process on
// the guard page below it. The process's first connect, as a program's is:
// the Driver Manager loads the driver on it.
//   connect_on_stack <stack KiB> string|sqlconnect A|W <connection string or DSN> [UID PWD]
// `string` passes the text to SQLDriverConnect ("DRIVER=..." or "DSN=..."),
// `sqlconnect` the data source's name to SQLConnect; A and W choose the 8-bit
// or the UTF-16 form of the call.
#include <sql.h>
#include <sqlext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char kPaint = 0xA5;

struct TRequest {
  std::string Way, Form, Target, User, Password;
  SQLRETURN Connected = SQL_ERROR;
  SQLINTEGER Answer = 0;
  std::string Message;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
SQLWCHAR* Sql(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }
SQLCHAR* Sql(std::string& text) { return reinterpret_cast<SQLCHAR*>(text.data()); }

SQLRETURN Connect(SQLHDBC dbc, TRequest& r) {
  const bool sqlConnect = r.Way == "sqlconnect";
  if (r.Form == "W") {
    std::u16string target = Wide(r.Target), user = Wide(r.User), password = Wide(r.Password);
    return sqlConnect ? SQLConnectW(dbc, Sql(target), SQL_NTS, Sql(user), SQL_NTS, Sql(password), SQL_NTS)
                      : SQLDriverConnectW(dbc, nullptr, Sql(target), SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT);
  }
  return sqlConnect ? SQLConnect(dbc, Sql(r.Target), SQL_NTS, Sql(r.User), SQL_NTS, Sql(r.Password), SQL_NTS)
                    : SQLDriverConnect(dbc, nullptr, Sql(r.Target), SQL_NTS, nullptr, 0, nullptr,
                                       SQL_DRIVER_NOPROMPT);
}

void* Run(void* argument) {
  TRequest& r = *static_cast<TRequest*>(argument);
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  r.Connected = Connect(dbc, r);
  if (SQL_SUCCEEDED(r.Connected)) {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 6 * 7")), SQL_NTS);
    if (SQL_SUCCEEDED(SQLFetch(stmt))) SQLGetData(stmt, 1, SQL_C_SLONG, &r.Answer, 0, nullptr);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
  } else {
    SQLCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, text, sizeof text, &length);
    r.Message = std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s <stack KiB> string|sqlconnect A|W <connection string or DSN> [UID PWD]\n",
                 argv[0]);
    return 2;
  }
  TRequest request;
  request.Way = argv[2];
  request.Form = argv[3];
  request.Target = argv[4];
  if (argc == 7) {
    request.User = argv[5];
    request.Password = argv[6];
  }
  const size_t size = std::strtoul(argv[1], nullptr, 10) * 1024, page = size_t(sysconf(_SC_PAGESIZE));
  // The stack with a guard page below it, painted so the deepest byte written shows.
  void* mapped = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED || mprotect(mapped, page, PROT_NONE) != 0) return 3;
  auto* stack = static_cast<unsigned char*>(mapped) + page;
  std::memset(stack, kPaint, size);
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstack(&attributes, stack, size) != 0 ||
      pthread_create(&thread, &attributes, Run, &request) != 0 || pthread_join(thread, nullptr) != 0)
    return 3;
  pthread_attr_destroy(&attributes);
  size_t unused = 0;
  while (unused < size && stack[unused] == kPaint) ++unused;
  std::printf("answer %d, %zu bytes of stack used\n", int(request.Answer), size - unused);
  if (!SQL_SUCCEEDED(request.Connected)) std::printf("connect failed: %s\n", request.Message.c_str());
  return request.Answer == 42 ? 0 : 1;
}
