// A library that registers a destructor to run at exit, as a static object
// with a destructor makes the compiler do: CheckExitDestructors.cmake must
// refuse it (the tests odbc_exit_destructor_refused and odbc_exit_destructor_plain_refused).
#include <string>

namespace {

struct TNamed {
  std::string Name = "held until exit";
};

}  // namespace

__attribute__((visibility("default"))) const char* ExitDestructorName() {
  static const TNamed named;
  return named.Name.c_str();
}
