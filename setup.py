"""Builds the extension module of the wheel with CMake (see pyproject.toml)."""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        options = ["-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        options += [f"-DQUINTAREL_BUILD_{part}=OFF" for part in ("TESTS", "BENCH", "OCTAVE", "CLI")]
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build), *options])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        subprocess.check_call(["cmake", "--build", str(build), "--target", "quintarel_python", "-j", jobs])
        built = next((build / "python" / "quintarel").glob("_quintarel*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


# build-wheel/, not build/: that is the CMake build of scripts/test.sh.
(ROOT / "build-wheel").mkdir(exist_ok=True)
setup(ext_modules=[CMakeExtension("quintarel._quintarel")], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-wheel"}, "egg_info": {"egg_base": "build-wheel"}})
