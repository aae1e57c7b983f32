#!/usr/bin/python3
"""scripts/check-co-await on small sources: each shape it must name (with its line) and each it must leave."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "check-co-await")

# (name, source, lines the check must name, or [] when it must pass)
CASES = [
    ("if condition", "aw<void> f() {\n  if (co_await g()) ++n;\n}\n", [2]),
    ("negated if condition", "aw<void> f() {\n  ++n;\n  if (!co_await g()) co_return;\n}\n", [3]),
    ("condition spanning lines", "aw<void> f() {\n  if (a &&\n      b(x,\n        co_await g())) {\n  }\n}\n", [4]),
    ("if with an init-statement", "aw<void> f() {\n  if (auto r = co_await g(); !r) co_return;\n}\n", [2]),
    ("else if", "aw<void> f() {\n  if (a) x();\n  else if (co_await g()) y();\n}\n", [3]),
    ("while condition", "aw<void> f() {\n  while (co_await more()) ++n;\n}\n", [2]),
    ("do-while condition", "aw<void> f() {\n  do {\n    ++n;\n  } while (co_await more());\n}\n", [4]),
    ("for head", "aw<void> f() {\n  for (auto& x : co_await list()) use(x);\n}\n", [2]),
    ("switch condition", "aw<void> f() {\n  switch (co_await kind()) {\n    case 1: break;\n  }\n}\n", [2]),
    ("right side of ||", "aw<bool> f() {\n  co_return a.empty() || co_await g(a);\n}\n", [2]),
    ("right side of && in a declaration", "aw<void> f() {\n  const bool ok = due && co_await g();\n}\n", [2]),
    ("inside a call under &&", "aw<void> f() {\n  bool ok = due && check(co_await g());\n}\n", [2]),
    ("under && through a braced initialiser", "aw<void> f() {\n  bool ok = due && check(T{co_await g()});\n}\n", [2]),
    ("ternary", "aw<int> f() {\n  co_return a ? co_await g() : 0;\n}\n", [2]),
    ("two in one argument list", "aw<void> f() {\n  h(co_await a(), co_await b());\n}\n", [2]),
    ("one awaiting the other", "aw<void> f() {\n  co_await post(co_await executor());\n}\n", [2]),
    ("two in a braced initialiser", "aw<void> f() {\n  P p{co_await a(),\n      co_await b()};\n}\n", [3]),
    ("assertion macro", "aw<void> f() {\n  EXPECT_TRUE(co_await g());\n  EXPECT_EQ((co_await h()).status, 200u);\n}\n",
     [2, 3]),
    ("in a lambda inside a condition",
     "void f() {\n  if (x) spawn([&]() -> aw<void> {\n    if (co_await g()) ++n;\n  });\n}\n", [3]),
    # Shapes that stand in statements of their own.
    ("statements of their own",
     "aw<int> f() {\n  co_await a();\n  const bool ok = co_await b();\n  if (!ok) co_return 0;\n"
     "  x = co_await c();\n  auto&& [p, q] = co_await d();\n  co_return co_await e();\n}\n", []),
    ("awaited call whose arguments use && and ?:", "aw<void> f() {\n  co_await g(a && b, c ? d : e, k || l);\n}\n", []),
    ("one co_await beside another argument's ?:", "aw<void> f() {\n  h(co_await a(), c ? d : e);\n}\n", []),
    ("the body of an if, a while and a for",
     "aw<void> f() {\n  if (a && b) co_await g();\n  else co_await h();\n  while (n-- > 0) co_await g();\n"
     "  for (int i = 0; i < 3; ++i) {\n    co_await g();\n    co_await h();\n  }\n}\n", []),
    ("a lambda's co_awaits are its own statements",
     "void f() {\n  spawn(ex, [&]() -> aw<void> { co_await a(); co_await b(); }, detached);\n"
     "  auto l = [&]() -> aw<void> {\n    co_await a();\n  };\n}\n", []),
    ("comments and literals",
     "aw<void> f() {\n  // if (co_await g())\n  /* while (co_await g()) */\n  log(\"if (co_await g()) || co_await h()\");\n"
     "  auto s = R\"x(if (co_await g()))x\";\n  char q = '\"';\n  int big = 1'000'000;\n  co_await g();\n}\n", []),
    ("case labels and a declarator's &&",
     "aw<void> f() {\n  switch (k) {\n    case 1: co_await a(); break;\n    default: co_await b();\n  }\n"
     "  auto&& r = co_await c();\n}\n", []),
]


def run_check(path):
    return subprocess.run([CHECK, path], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for index, (name, source, lines) in enumerate(CASES):
            path = os.path.join(tmp, f"case{index}.cpp")
            with open(path, "w") as f:
                f.write(source)
            result = run_check(path)
            named = sorted(int(line.split(":")[1]) for line in result.stdout.splitlines())
            want_code = 1 if lines else 0
            if named != sorted(lines) or result.returncode != want_code:
                failures.append(f"{name}: named lines {named} (exit {result.returncode}), want {lines} "
                                f"(exit {want_code})\n{result.stdout}{result.stderr}")
            elif lines and "give it a statement of its own" not in result.stdout:
                failures.append(f"{name}: no reason given:\n{result.stdout}")
        # A directory is scanned for C++ sources only; the file and line are named relative to it.
        os.mkdir(os.path.join(tmp, "tree"))
        with open(os.path.join(tmp, "tree", "a.hpp"), "w") as f:
            f.write("aw<void> f() {\n  if (co_await g()) ++n;\n}\n")
        with open(os.path.join(tmp, "tree", "notes.txt"), "w") as f:
            f.write("if (co_await g()) ++n;\n")
        result = subprocess.run([CHECK, "tree"], capture_output=True, text=True, cwd=tmp)
        if result.returncode != 1 or not result.stdout.startswith("tree/a.hpp:2: ") or "notes.txt" in result.stdout:
            failures.append(f"directory scan: exit {result.returncode}\n{result.stdout}{result.stderr}")
    for failure in failures:
        print("FAIL " + failure)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
