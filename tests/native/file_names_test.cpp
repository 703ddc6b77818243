/*
 * Table tests of path_stem and path_suffix over plain names, full paths, hidden names, dotted
 * folder names, trailing slashes and empty input.
 */
#include "quillo/native/file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using quillo::native::path_stem;
using quillo::native::path_suffix;

class PathStem : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PathStem, IsTheBaseNameWithoutItsLastExtension) {
  EXPECT_EQ(path_stem(GetParam().first), GetParam().second);
}

// The stem comes from the last path component as written. A leading dot does not start an
// extension, so ".ipynb" and "..ipynb" are kept whole while "..a.ipynb" loses only ".ipynb". A dot
// in a folder name is ignored, and a trailing slash gives an empty stem.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathStem,
    ::testing::Values(std::pair<std::string, std::string>{"analysis.ipynb", "analysis"},
                      std::pair<std::string, std::string>{"/srv/work/analysis.ipynb", "analysis"},
                      std::pair<std::string, std::string>{"/srv/a.b.ipynb", "a.b"},
                      std::pair<std::string, std::string>{"/srv/my notebook.ipynb", "my notebook"},
                      std::pair<std::string, std::string>{"/srv/.ipynb", ".ipynb"},
                      std::pair<std::string, std::string>{"/srv/..ipynb", "..ipynb"},
                      std::pair<std::string, std::string>{"/srv/..a.ipynb", "..a"},
                      std::pair<std::string, std::string>{"/srv/.hidden.ipynb", ".hidden"},
                      std::pair<std::string, std::string>{"/srv/a.", "a"},
                      std::pair<std::string, std::string>{"/srv/.", "."},
                      std::pair<std::string, std::string>{"/srv/README", "README"},
                      std::pair<std::string, std::string>{"/srv.d/README", "README"},
                      std::pair<std::string, std::string>{"/srv/", ""},
                      std::pair<std::string, std::string>{"", ""}));

class PathSuffix : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PathSuffix, IsPathlibsSuffix) {
  EXPECT_EQ(path_suffix(GetParam().first), GetParam().second);
}

// The suffix comes from the last component once trailing slashes and "." components are dropped,
// so "p.json//./." gives ".json". A name ending in a dot, made only of dots, or whose only dot
// leads has no suffix, and a backslash is an ordinary character. Unlike path_stem, "..yaml" yields
// ".yaml".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSuffix,
    ::testing::Values(std::pair<std::string, std::string>{"pipeline.ipynb", ".ipynb"},
                      std::pair<std::string, std::string>{"/srv/pipeline.tar.yaml", ".yaml"},
                      std::pair<std::string, std::string>{"pipeline.IPYNB", ".IPYNB"},
                      std::pair<std::string, std::string>{"a.b/pipeline", ""},
                      std::pair<std::string, std::string>{"dir/.yaml", ""},
                      std::pair<std::string, std::string>{"..yaml", ".yaml"},
                      std::pair<std::string, std::string>{"pipeline.", ""},
                      std::pair<std::string, std::string>{"..", ""},
                      std::pair<std::string, std::string>{"...", ""},
                      std::pair<std::string, std::string>{"p.json/", ".json"},
                      std::pair<std::string, std::string>{"p.json//./.", ".json"},
                      std::pair<std::string, std::string>{"./p.yml", ".yml"},
                      std::pair<std::string, std::string>{"/", ""},
                      std::pair<std::string, std::string>{".", ""},
                      std::pair<std::string, std::string>{"", ""},
                      std::pair<std::string, std::string>{"donn\u00e9es.json", ".json"},
                      std::pair<std::string, std::string>{"a\\b.json", ".json"}));
