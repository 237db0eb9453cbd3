#!/usr/bin/env python3
"""Tests of cmake/host_cu_rewrite.py, the step that prepares .cu files for the host backend."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "host_cu_rewrite.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
from host_cu_rewrite import rewrite  # noqa: E402

MEMORY = "::varnix::gpu_host::detail::DynamicSharedMemory()"


class RewriteTest(unittest.TestCase):
    def test_declarations_become_the_blocks_dynamic_memory(self):
        cases = [
            ("block scope", "__global__ void K() {\n  extern __shared__ float staged[];\n}\n",
             f"__global__ void K() {{\n  float* const staged = static_cast<float*>({MEMORY});\n}}\n"),
            ("alignment before the type", "void K() { extern __shared__ __align__(16) float4 v[]; }",
             f"void K() {{ float4* const v = static_cast<float4*>({MEMORY}); }}"),
            ("qualified template type", "void K() { extern __shared__ ns::Pair<int, float> p[]; }",
             f"void K() {{ ns::Pair<int, float>* const p = static_cast<ns::Pair<int, float>*>({MEMORY}); }}"),
            ("file scope", "extern __shared__ int bins[];\n__global__ void K() { bins[0] = 1; }\n",
             f"#define bins (static_cast<int*>({MEMORY}))\n__global__ void K() {{ bins[0] = 1; }}\n"),
            ("namespace scope", "namespace n {\nextern __shared__ int bins[];\n}\n",
             f"namespace n {{\n#define bins (static_cast<int*>({MEMORY}))\n}}\n"),
        ]
        for name, source, expected in cases:
            with self.subTest(name):
                self.assertEqual(rewrite(source), expected)

    def test_comments_strings_and_other_shared_memory_stay(self):
        source = ('// extern __shared__ float a[];\n/* extern __shared__ float b[]; */\n'
                  'const char* s = "extern __shared__ float c[];";\n'
                  'void K() { __shared__ float tile[16]; extern int d[]; }\n')
        self.assertEqual(rewrite(source), source)

    def test_a_declaration_over_several_lines_keeps_the_line_count(self):
        source = "void K() {\n  extern __shared__\n      float staged[];\n  int after;\n}\n"
        result = rewrite(source)
        self.assertEqual(result.count("\n"), source.count("\n"))
        self.assertEqual(result.splitlines()[3], "  int after;")

    def test_a_file_scope_declaration_must_stand_alone_on_its_line(self):
        with self.assertRaises(SystemExit) as raised:
            rewrite("int x; extern __shared__ int bins[];\n")
        self.assertIn("on a line of its own", str(raised.exception))


class ScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.dir.name, "k.cu")
        with open(self.source, "w", encoding="utf-8") as f:
            f.write("void K() { extern __shared__ float s[]; }\n")

    def tearDown(self):
        self.dir.cleanup()

    def run_script(self, target):
        subprocess.run([sys.executable, SCRIPT, self.source, target], check=True)
        with open(target, encoding="utf-8") as f:
            return f.read()

    def test_writes_into_a_folder_it_creates_with_the_original_file_name(self):
        # Generators other than Ninja do not create the output's folder.
        target = os.path.join(self.dir.name, "not", "yet", "k.cu.cpp")
        text = self.run_script(target)
        self.assertEqual(text.splitlines()[0], f'#line 1 "{self.source}"')
        self.assertIn("float* const s", text)

    def test_an_unchanged_result_leaves_the_file_untouched(self):
        target = os.path.join(self.dir.name, "k.cu.cpp")
        self.run_script(target)
        os.utime(target, (1, 1))
        self.run_script(target)
        self.assertEqual(os.stat(target).st_mtime, 1)


if __name__ == "__main__":
    unittest.main()
