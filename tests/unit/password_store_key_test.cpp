#include "protection/password_store.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvelin::protection {
namespace {

std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A directory name on disk need not be UTF-8, but JSON text must be: such a key would be saved
// as another key (its bytes read as some other characters) and protect nothing. The save
// refuses it and leaves the file as it was.
TEST(PasswordStoreKeys, RefusesAKeyThatIsNotUtf8AndKeepsTheFile) {
    testing::TempDir temp;
    PasswordStore store(temp.path(), temp.path() / "dir_passwords.json");
    store.save_directory_password("movies", "pw");
    const std::string before = content(store.password_file());

    for (std::string key :
         {std::string("old/\xff\xfe"), std::string("a\xc0\xae"), std::string("\xe4\xb8")}) {
        EXPECT_THROW(store.save_directory_password(key, "pw"), std::runtime_error);
    }
    EXPECT_EQ(content(store.password_file()), before);
    EXPECT_EQ(store.get_protected_directories(), std::vector<std::string>{"movies"});

    store.save_directory_password("音乐/kids", "pw");  // UTF-8 of any script is fine
    EXPECT_EQ(store.get_protected_directories(), (std::vector<std::string>{"movies", "音乐/kids"}));
}

}  // namespace
}  // namespace tarvelin::protection
