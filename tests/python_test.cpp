// A real application from one file: this machine's Python interpreter and
// its standard library, packed without a wrapper script, runs from its own
// unpacked prefix and finds its bytecode fresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::RunOptions;
using harness::RunResult;

// A Python whose interpreter carries its runtime (no libpython beside it)
// and whose standard library lies at <prefix>/lib/pythonX.Y: relocatable by
// PYTHONHOME. Empty when there is none.
std::string relocatable_python(std::string* version) {
  for (const char* candidate : {"/usr/bin/python3"}) {
    if (!fs::exists(candidate)) continue;
    std::string real = fs::canonical(candidate).string();
    RunResult shared = harness::shell("ldd '" + real + "' 2>/dev/null | grep -c libpython");
    if (shared.out != "0\n") continue;
    RunResult asked =
        harness::shell("'" + real + "' -c 'import sys; print(\"%d.%d\" % sys.version_info[:2], sys.prefix)'");
    if (asked.status != 0) continue;
    std::string text = asked.out.substr(0, asked.out.find('\n'));
    *version = text.substr(0, text.find(' '));
    std::string prefix = text.substr(text.find(' ') + 1);
    if (!fs::is_directory(prefix + "/lib/python" + *version + "/encodings")) continue;
    return real;
  }
  return "";
}

TEST(RealApplication, PythonRunsFromItsOwnPrefixWithFreshBytecode) {
  std::string version;
  std::string python = relocatable_python(&version);
  if (python.empty()) GTEST_SKIP() << "no relocatable Python here (one whose interpreter links no libpython)";
  harness::ScratchDirectory scratch;
  std::string tree = scratch / "python";
  std::string library = "lib/python" + version;
  fs::create_directories(tree + "/bin");
  fs::create_directories(tree + "/lib");
  // Times kept, as an installation has them.
  RunResult copied = harness::shell("cp -p '" + python + "' '" + tree + "/bin/python' && cp -a '/usr/" + library +
                                    "' '" + tree + "/lib/' && rm -rf '" + tree + "/" + library + "/test' '" + tree +
                                    "/" + library + "/site-packages' '" + tree + "/" + library + "/dist-packages'");
  ASSERT_EQ(copied.status, 0) << copied.err;
  std::string launcher = scratch / "python-onefile";
  RunResult built = harness::morvax({"onefile", tree, "-o", launcher, "--main", "bin/python", "--level", "1", "--env",
                                     "PYTHONHOME={DIR}", "--argv0", "program"});
  ASSERT_EQ(built.status, 0) << built.err;

  // Its prefix, every path it imports from, and whether the bytecode of a
  // few modules matches their sources' times (a stale one is recompiled).
  const std::string script =
      "import sys, os, json, email.mime.text, importlib.util\n"
      "print(sys.prefix == os.environ['MORVAX_TARGET_DIRECTORY'])\n"
      "print(all(p.startswith(sys.prefix) for p in sys.path if p and not p.endswith('.zip')))\n"
      "stale = []\n"
      "for m in (json, email.mime.text, os):\n"
      "    pyc = importlib.util.cache_from_source(m.__file__)\n"
      "    header = open(pyc, 'rb').read(16)\n"
      "    if int.from_bytes(header[8:12], 'little') != int(os.stat(m.__file__).st_mtime) & 0xffffffff:\n"
      "        stale.append(m.__name__)\n"
      "print('stale', stale)\n";
  RunOptions options;
  options.arguments = {"-c", script};
  options.env["TMPDIR"] = scratch.path();
  options.env["PYTHONDONTWRITEBYTECODE"] = "1";
  options.env["PYTHONPATH"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  RunResult result = harness::run(launcher, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "True\nTrue\nstale []\n") << result.err;
}

}  // namespace
