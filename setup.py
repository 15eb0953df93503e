# SPDX-License-Identifier: MIT
# Builds the extension frontcode._frontcode from the library's own sources,
# with the compiler Python was built with; the rest is in pyproject.toml.
import os
import re
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
version = re.search(r"project\(frontcode VERSION ([0-9.]+)", open(os.path.join(here, "CMakeLists.txt")).read())[1]


class build_frontcode(build_ext):
    """Writes the library's version header, as CMake would, then builds."""

    def run(self):
        generated = os.path.join(self.build_temp, "include", "frontcode")
        os.makedirs(generated, exist_ok=True)
        major, minor, patch = version.split(".")
        template = open(os.path.join(here, "common", "version.h.in")).read()
        for name, value in (("MAJOR", major), ("MINOR", minor), ("PATCH", patch)):
            template = template.replace(f"@PROJECT_VERSION_{name}@", value)
        template = template.replace("@frontcode_packed_01@", "1" if packed else "0")
        with open(os.path.join(generated, "version.h"), "w") as out:
            out.write(template)
        for ext in self.extensions:
            ext.include_dirs.append(os.path.join(self.build_temp, "include"))
        super().run()


def pkg_config(*args):
    """pkg-config's words for libzstd and libxxhash, or None without them."""
    if shutil.which("pkg-config") is None:
        return None
    done = subprocess.run(["pkg-config", *args, "libzstd", "libxxhash"], capture_output=True, text=True)
    return done.stdout.split() if done.returncode == 0 else None


# Packed files where libzstd and libxxhash are found, as CMake decides.
packed_libs = pkg_config("--libs")
packed_cflags = pkg_config("--cflags") if packed_libs is not None else None
packed = packed_libs is not None and packed_cflags is not None

# The library's sources, from the list CMake reads too: a path a line, those
# marked packed only with packed files.
with open(os.path.join(here, "common", "sources.txt")) as listed:
    library = [
        line.split()[0] for line in listed
        if line.strip() and not line.startswith("#") and (packed or "packed" not in line.split()[1:])
    ]
setup(
    version=version,
    ext_modules=[
        Extension(
            "frontcode._frontcode",
            sources=[f"python/{part}.cpp" for part in ("_frontcode", "coders", "files", "look", "grep", "merge", "packed")]
            + library,
            include_dirs=["include", "common"],
            extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden"] + (packed_cflags or []),
            extra_link_args=packed_libs or [],
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_frontcode},
)
