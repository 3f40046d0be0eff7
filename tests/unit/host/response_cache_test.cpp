/*
 * Checks how responses are cached, from the hash up to whole documents. A request is reduced to a
 * key string, the key is mapped to a numbered file name, and the server cache stores and reloads
 * the body under that name. The hashed string list is tested on its own. Requests are built on a
 * fake control block, and the cache tests each work in a temporary folder that is handed to the
 * cache as a callable.
 */
#include "host/response_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_ecb.h"
#include "host/catalog.h"
#include "host/http_request.h"
#include "host/http_server.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

using test::TFakeECB;

// Builds a GET request on a fake control block and returns the cache key made from it. An empty
// user agent leaves the variable unset.
std::string KeyOf(const std::string& url, const std::string& query,
                  const std::string& user_agent = "") {
  TFakeECB ecb("GET", url, query);
  if (!user_agent.empty())
    ecb.Variables["HTTP_USER_AGENT"] = user_agent;
  TISAPIServerImplementation binding(&ecb.Block);
  THttpRequest request(binding);
  return TResponseCache::RequestToString(request);
}

TEST(StringHash, DjbHashWithCaseFolding) {
  EXPECT_EQ(StringHash("", true), 5381u);
  // The hash starts at 5381 and takes 33 times the old value plus the character: 177573 + 97 =
  // 177670 for "a". When case is ignored letters count as upper case, which gives 177573 + 65 =
  // 177638.
  EXPECT_EQ(StringHash("a", true), 5381u * 33 + 'a');
  EXPECT_EQ(StringHash("a", false), 5381u * 33 + 'A');
  EXPECT_EQ(StringHash("Key-1", false), StringHash("kEY-1", false));
  EXPECT_NE(StringHash("Key-1", true), StringHash("kEY-1", true));
}

TEST(HashStringList, AddGetRetrieveAndCase) {
  THashStringList<int> list(false);
  EXPECT_TRUE(list.AddValue("Alpha", std::make_unique<int>(1)));
  EXPECT_FALSE(list.AddValue("ALPHA", std::make_unique<int>(2)));  // kept as it was
  for (int i = 0; i < 2000; ++i)
    list.AddValue("k" + IntToStr(i), std::make_unique<int>(i));
  ASSERT_NE(list.GetValue("alpha"), nullptr);
  EXPECT_EQ(*list.GetValue("alpha"), 1);
  EXPECT_EQ(*list.GetValue("K1234"), 1234);
  EXPECT_TRUE(list.KeyExists("k1999"));
  EXPECT_FALSE(list.KeyExists("k2000"));
  // Takes the object out of the list and hands its ownership to the caller, so the key is gone
  // afterwards.
  auto taken = list.RetrieveValue("K7");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);
  EXPECT_FALSE(list.KeyExists("k7"));
  // "Alpha" and k0 to k1999 make 2001 entries, and taking k7 leaves 2000. The refused "ALPHA" does
  // not count.
  EXPECT_EQ(list.GetAllValues().size(), 2000u);
  EXPECT_EQ(list.GetHashStringsCount(), 256);
  // Every bucket is sorted and holds only keys of its hash.
  for (int b = 0; b < 256; ++b) {
    const auto& bucket = list.GetHashStrings(b);
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      // With 256 buckets the low eight bits of the hash choose the bucket.
      EXPECT_EQ(StringHash(bucket[i].first, false) & 0xFF, static_cast<std::uint32_t>(b));
      if (i > 0) {
        // Strictly smaller, so the same key cannot stand twice in a bucket.
        EXPECT_LT(CompareKeys(bucket[i - 1].first, bucket[i].first, false), 0);
      }
    }
  }
  list.DestroyAllObjects();
  EXPECT_TRUE(list.GetAllValues().empty());

  THashStringList<int> exact(true);
  exact.AddValue("Alpha", std::make_unique<int>(1));
  EXPECT_EQ(exact.GetValue("alpha"), nullptr);
}

TEST(ResponseCacheKey, IgnoresSystemParametersAndEmptyValues) {
  // sid and cls are dropped, as is the parameter without a value, while Format replaces the
  // extension instead of joining the list.
  EXPECT_EQ(KeyOf("/docs/page.htm", "a=1&sid=S&cls=rep&empty=&b=2&Format=pdf"),
            "docs/page(a=1&b=2)" + std::string() + ".pdf");
  EXPECT_EQ(KeyOf("/docs/page.htm", "a=1&sid=X&b=2&CTX=1&cbf=2&sbd=3&documentname=d"),
            "docs/page(a=1&b=2).htm");
  EXPECT_EQ(KeyOf("/docs/page.htm", "a=1&sid=one"), KeyOf("/docs/page.htm", "a=1&sid=two"));
  // cls leaves no mark in the first key above, yet two different values of it must not share a
  // cached document.
  EXPECT_NE(KeyOf("/d.htm", "cls=rep&a=1"), KeyOf("/d.htm", "cls=form&a=1"));
  // The parentheses stay even when no parameter is left.
  EXPECT_EQ(KeyOf("/d.htm", "x="), "d().htm");
  // The browser adds a mark of its own before the extension, so different browsers can get
  // separate copies.
  EXPECT_EQ(KeyOf("/d.htm", "a=1", "Mozilla/5.0 Safari/537.36"), "d(a=1)SF.htm");
}

class ResponseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/hostreq_cacheXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FFolder = std::string(pattern) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + FFolder).c_str()); }
  std::string FFolder;
};

TEST_F(ResponseCacheTest, KeysGetNumberedFilesAndKeepThem) {
  TResponseCache cache("ID", [this] { return FFolder; });
  EXPECT_EQ(cache.GetFileNameForKey("a"), "ID_1.cache");
  EXPECT_EQ(cache.GetFileNameForKey("b"), "ID_2.cache");
  EXPECT_EQ(cache.GetFileNameForKey("A"), "ID_1.cache");  // keys ignore case
  EXPECT_EQ(cache.Count(), 2);
}

TEST_F(ResponseCacheTest, ExistingFilesOfANewNameAreDeleted) {
  // A file left over under a number that is now given out again must not be served as the new
  // key's document.
  std::ofstream(FFolder + "ID_1.cache") << "stale";
  TResponseCache cache("ID", [this] { return FFolder; });
  EXPECT_EQ(cache.GetFileNameForKey("a"), "ID_1.cache");
  struct stat st {};
  EXPECT_NE(::stat((FFolder + "ID_1.cache").c_str(), &st), 0);
}

TEST_F(ResponseCacheTest, TheThousandAndFirstKeyReusesTheLeastRecentlyUsedItem) {
  TResponseCache cache("ID", [this] { return FFolder; });
  TDateTime clock = 1000;
  // Each reading moves the clock on, so no two uses share a time and the order of use is
  // unambiguous.
  cache.SetClock([&clock] { return clock += 0.001; });
  for (int i = 0; i < 1000; ++i)
    cache.GetFileNameForKey("key" + IntToStr(i));
  cache.GetFileNameForKey("key0");  // key1 is now the oldest
  EXPECT_EQ(cache.Count(), 1000);
  const std::string name = cache.GetFileNameForKey("new key");
  // The count stays at 1000 but the file number goes on, so the new key never inherits the file of
  // the item it replaced.
  EXPECT_EQ(name, "ID_1001.cache");
  EXPECT_EQ(cache.Count(), 1000);
  // key0 was refreshed and key1 replaced, which leaves key2 as the oldest.
  EXPECT_EQ(cache.GetOldestItem().first, "key2");
  // key1 is gone: asking for it takes another item and a new file.
  EXPECT_EQ(cache.GetFileNameForKey("key1"), "ID_1002.cache");
  // Asking for key1 displaced key2, so key0 is still present with its first file.
  EXPECT_EQ(cache.GetFileNameForKey("key0"), "ID_1.cache");
}

// A server whose documents may be kept for a day.
class TCachingServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  double FileLifeTimeInCache() override { return 1; }
};

TEST_F(ResponseCacheTest, ServerCacheStoresAndServesADocument) {
  TServerCache cache([this] { return FFolder; });
  TFakeECB ecb("GET", "/doc.htm", "a=1");
  TISAPIServerImplementation binding(&ecb.Block);
  THttpRequest request(binding);
  THttpResponse response(binding);
  TCachingServer server(request, response);
  EXPECT_FALSE(cache.FreshCopyExistsInCache(server));
  response.WriteString("cached body");
  cache.SaveDocumentToCache(server);
  EXPECT_TRUE(cache.FreshCopyExistsInCache(server));

  // A second response on the same request leads to the same key and therefore finds the saved
  // file.
  THttpResponse second(binding);
  TCachingServer reader(request, second);
  cache.LoadDocumentFromCache(reader);
  EXPECT_EQ(second.GetAsText(), "cached body");

  // A missing file is an empty document stamped now.
  std::filesystem::remove(FFolder + server.FileNameInCache());
  // An entry in memory is not enough: the file has to exist for the copy to count as fresh.
  EXPECT_FALSE(cache.FreshCopyExistsInCache(server));
  THttpResponse third(binding);
  TCachingServer missing(request, third);
  cache.LoadDocumentFromCache(missing);
  EXPECT_EQ(third.Position, 0);
}

}  // namespace
}  // namespace qoro
