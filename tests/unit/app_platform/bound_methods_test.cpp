/*
 * Tests BoundMethods, a registry of named handlers that call runs with a JSON argument text,
 * turning the result into a CallOutcome of an ok flag and a text. bindSamples registers one
 * service whose methods each drive one path: echoing, failing with an error, failing with a system
 * error, throwing, returning null, returning an ordered object, returning bytes that are not
 * UTF-8, and reading typed arguments through argAt. The tests then check every outcome, the
 * position-naming error for a wrongly typed argument, and that binding a name again replaces its
 * handler.
 */
#include "app/platform/bound_methods.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <cerrno>

using namespace tesk::app;
using tesk::Result;

namespace {

// Handlers go in under "main.TeskService." plus their own name, and call looks up that full dotted
// name, which is why "TeskService.Echo" is unknown.
void bindSamples(BoundMethods& m) {
  m.bindService("main.TeskService", {
      {"Echo", [](const Json& args) -> Result<Json> { return args; }},
      {"Fails", [](const Json&) -> Result<Json> { return tesk::fail("telefone não registrado"); }},
      {"FailsOnDisk", [](const Json&) -> Result<Json> { return tesk::systemError("open", "/ro/a.wav", EROFS); }},
      {"Throws", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); }},
      {"Nothing", [](const Json&) -> Result<Json> { return Json(nullptr); }},
      {"Ordered", [](const Json&) -> Result<Json> { return Json{{"version", "2.0.6"}, {"platform", "linux"}, {"opus", false}}; }},
      {"Bytes", [](const Json&) -> Result<Json> { return Json(std::string("a\xff" "b")); }},
      {"Typed", [](const Json& args) -> Result<Json> {
         // As the table shows, a missing or null element gives the type's default (empty string,
         // 0), while a value of the wrong type returns an error.
         auto target = argAt<std::string>(args, 0);
         if (!target) return target.error();
         auto count = argAt<int>(args, 1);
         if (!count) return count.error();
         return Json{{"target", *target}, {"count", *count}};
       }},
  });
}

}  // namespace

// Empty and "null" argument texts both reach the handler as an empty list, while invalid JSON or
// an object is refused before any handler runs. An error comes out as its text, a system error as
// a translated message with the path, and a thrown exception as its message. Object keys keep
// insertion order, and the invalid byte in Bytes comes out as the UTF-8 replacement character.
TEST(BoundMethods, CallOutcomes) {
  BoundMethods m;
  bindSamples(m);
  struct Case {
    const char* name;
    const char* args;
    CallOutcome want;
  } cases[] = {
      {"main.TeskService.Echo", "[\"100\",null,{\"a\":1}]", {true, "[\"100\",null,{\"a\":1}]"}},
      {"main.TeskService.Echo", "", {true, "[]"}},
      {"main.TeskService.Echo", "null", {true, "[]"}},
      {"main.TeskService.Echo", "[", {false, "invalid arguments for main.TeskService.Echo: not JSON"}},
      {"main.TeskService.Echo", "{\"a\":1}", {false, "invalid arguments for main.TeskService.Echo: not a list"}},
      {"main.TeskService.Fails", "[]", {false, "telefone não registrado"}},
      {"main.TeskService.FailsOnDisk", "[]", {false, "o disco só permite leitura; escolha outra pasta (/ro/a.wav)"}},
      {"main.TeskService.Throws", "[]", {false, "boom"}},
      {"main.TeskService.Nothing", "[]", {true, "null"}},
      {"main.TeskService.Ordered", "[]", {true, "{\"version\":\"2.0.6\",\"platform\":\"linux\",\"opus\":false}"}},
      {"main.TeskService.Bytes", "[]", {true, "\"a\xEF\xBF\xBD" "b\""}},
      {"main.TeskService.Missing", "[]", {false, "unknown method main.TeskService.Missing"}},
      {"TeskService.Echo", "[]", {false, "unknown method TeskService.Echo"}},
      {"main.TeskService.Typed", "[\"sip:1\",3]", {true, "{\"target\":\"sip:1\",\"count\":3}"}},
      {"main.TeskService.Typed", "[null]", {true, "{\"target\":\"\",\"count\":0}"}},
      {"main.TeskService.Typed", "[]", {true, "{\"target\":\"\",\"count\":0}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.call(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

// Each input puts a wrong type at one position: a number where a string is read, a string where an
// int is read, a list where a string is read. Only the "argument " prefix is checked.
TEST(BoundMethods, ArgumentOfTheWrongTypeNamesItsPosition) {
  BoundMethods m;
  bindSamples(m);
  for (const char* args : {"[5]", "[\"x\",\"3\"]", "[[1]]"}) {
    CallOutcome out = m.call("main.TeskService.Typed", args);
    EXPECT_FALSE(out.ok) << args;
    EXPECT_TRUE(out.text.starts_with("argument ")) << args << ": " << out.text;
  }
}

// has confirms the sample binding exists before bind overwrites it under the same name.
TEST(BoundMethods, RebindingReplacesTheMethod) {
  BoundMethods m;
  bindSamples(m);
  EXPECT_TRUE(m.has("main.TeskService.Echo"));
  m.bind("main.TeskService.Echo", [](const Json&) -> Result<Json> { return Json("new"); });
  EXPECT_EQ(m.call("main.TeskService.Echo", "[1]"), (CallOutcome{true, "\"new\""}));
}
