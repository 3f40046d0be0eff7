/*
 * Turns the URL, query and headers of one binding into the values that the dispatcher and the
 * servers ask for. The THttpRequest constructor first reads the browser, then lets ParseURL run
 * its steps in a fixed order, because the kind comes from the parsed parameters, and the page from
 * the kind, the file name and the browser. Later getters read these stored results, the binding or
 * the catalog.
 */
#include "host/http_request.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "host/catalog.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

struct TKindName {
  const char* Cls;
  TRequestKind Kind;
};

// Whole words are compared, so "upl" and "uplS3" do not collide. rkPage has no row: it stands for
// a missing or empty cls, while "cls=page" gives rkUnknown.
constexpr TKindName cRequestKinds[] = {
    {"form", rkForm},
    {"soap", rkSoap},
    {"rep", rkReport},
    {"blob", rkBlob},
    {"code", rkScript},
    {"res", rkResource},
    {"upl", rkFileUpload},
    {"file", rkFile},
    {"spxy", rkSoapProxy},
    {"uplS3", rkFileUploadS3},
    {"dbg", rkDebugConsole},
    {"test", rkTestConnection},
    {"json", rkJSON},
    {"jpxy", rkJSONProxy},
    {"xform", rkExtForm},
    {"xcode", rkExtScript},
    {"cpxy", rkScriptProxy},
    {"fpxy", rkFormProxy},
    {"upxy", rkFileUploadProxy},
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty())
    return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again and the loop ends.
    pos += to.size();
  }
  return text;
}

// "v2url=1" at a position after the first character, preceded by "&", "?"
// or "%26" and followed by the end, "&" or "%26": the whole query of such an
// old-style URL is encoded once more.
bool IsOldStyleURL(const std::string& query) {
  static const std::string cMarker = "v2url=1";
  // The search starts at 1, so query[pos - 1] exists. "cls=res%26v2url=1" counts as old style;
  // "v2url=1&cls=res" does not, as its marker stands at 0, nor does "a=1&v2url=10", where "0"
  // follows.
  for (std::size_t pos = query.find(cMarker, 1); pos != std::string::npos;
       pos = query.find(cMarker, pos + 1)) {
    const bool preceded = query[pos - 1] == '&' || query[pos - 1] == '?' ||
                          (pos >= 3 && query.compare(pos - 3, 3, "%26") == 0);
    const std::size_t end = pos + cMarker.size();
    const bool followed =
        end == query.size() || query[end] == '&' || query.compare(end, 3, "%26") == 0;
    if (preceded && followed)
      return true;
  }
  return false;
}

std::string StripLeadingSlash(const std::string& s) {
  return !s.empty() && s[0] == '/' ? s.substr(1) : s;
}

// Reads up to `max_digits` digits at `pos` after skipping blanks, "/" and
// "."; 0 when there are none.
std::int32_t ReadVersionNumber(const std::string& text, std::size_t& pos, int max_digits) {
  // pos may already be past the end, when the engine name closes the text; the bound checks then
  // give 0. It is moved on so that the next call reads the following number.
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '/' || text[pos] == '.'))
    ++pos;
  std::int32_t value = 0;
  int digits = 0;
  while (pos < text.size() && digits < max_digits &&
         std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + (text[pos] - '0');
    ++digits;
    ++pos;
  }
  return value;
}

}  // namespace

TRequestKind RequestKindFromCls(const std::string& cls) {
  for (const auto& entry : cRequestKinds) {
    if (SameText(entry.Cls, cls))
      return entry.Kind;
  }
  return rkUnknown;
}

// The character after the folder must end a path part: folder "/app" matches "App/main" and
// "app?x=1" but not "application". An empty folder does not match an ordinary name such as "main".
bool BeginsWithFolder(const std::string& text, const std::string& folder) {
  const std::string t = StripLeadingSlash(text);
  const std::string f = StripLeadingSlash(folder);
  if (t.size() < f.size())
    return false;
  if (!SameText(t.substr(0, f.size()), f))
    return false;
  return t.size() == f.size() || t[f.size()] == '/' || t[f.size()] == '?';
}

// Walks the text once, one entry per round, with i at the start of an entry at the top of each
// round. "a=1; b=2" gives two entries; an empty or blank text gives none.
std::vector<std::string> SplitCookieText(const std::string& text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  if (i >= text.size())
    return items;
  while (true) {
    std::string item;
    // Only a quote at the start of an entry opens quoting, and a ";" inside it then belongs to the
    // entry. Without a closing quote the entry takes the rest of the text.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    }
    while (i < text.size() && text[i] != ';')
      item.push_back(text[i++]);
    items.push_back(item);
    if (i >= text.size())
      break;
    ++i;  // the ";"
    while (i < text.size() && text[i] == ' ')
      ++i;
    if (i >= text.size()) {
      // The text ends with ";" (and perhaps blanks): one empty item more.
      items.emplace_back();
      break;
    }
  }
  return items;
}

// --- TBrowser ------------------------------------------------------------------

TBrowser::TBrowser(const std::string& user_agent) {
  const std::string text = UpperCase(user_agent);
  if (Contains(text, "WIN")) {
    Platform = "WIN";
  } else if (Contains(text, "MAC")) {
    Platform = "MAC";
  } else if (Contains(text, "LINUX")) {
    Platform = "LNX";
  }

  struct TEngine {
    const char* Name;
    const char* ID;
    int VersionDigits;
    int MinorDigits;
  };
  // Nine digits keep an unbounded version inside 32 bits.
  static constexpr TEngine cEngines[] = {
      {"SAFARI", "SF", 9, 9},    {"OPERA", "OP", 9, 9}, {"MSIE", "MS", 9, 9},
      {"KONQUEROR", "KQ", 9, 9}, {"GECKO", "GK", 4, 2},
  };
  // The first row found wins, not the first name in the text. Safari's own user agent also says
  // "like Gecko", so SAFARI has to be tried before GECKO.
  bool found = false;
  for (const auto& engine : cEngines) {
    const std::size_t at = text.find(engine.Name);
    if (at == std::string::npos)
      continue;
    Engine = engine.Name;
    EngineID = engine.ID;
    // Skip the one separator character after the name.
    std::size_t pos = at + std::string(engine.Name).size() + 1;
    // "SAFARI/604.1" gives 604 and 1. "GECKO/20100101" is cut by its digit limits to 2010 and 01,
    // so MinorVersion is 1.
    Version = ReadVersionNumber(text, pos, engine.VersionDigits);
    MinorVersion = ReadVersionNumber(text, pos, engine.MinorDigits);
    found = true;
    break;
  }
  if (!found && SameText(user_agent, "Mozilla/3.0 (compatible; Indy Library)")) {
    Engine = "INDY";
    EngineID = "IN";
  }
  Identifier = Engine + "(" + EngineID + ") " + IntToStr(Version) + "." + IntToStr(MinorVersion) +
               " " + Platform;

  IsChrome = Contains(text, "CHROME");
  IsMobileSafari = EngineID == "SF" && Contains(text, "MOBILE");
  const std::size_t open = text.find('(');
  const std::size_t semicolon = text.find(';');
  // The device is the text between the first "(" and the first ";": "(iPad; CPU OS" gives "IPAD".
  // The order check keeps the substr length from wrapping.
  if (open != std::string::npos && semicolon != std::string::npos && open < semicolon) {
    const std::string token = Trim(text.substr(open + 1, semicolon - open - 1));
    IsiPad = token == "IPAD";
    IsiPhone = token == "IPHONE";
    IsiPod = token == "IPOD";
  }
  IsMobile = IsMobileSafari;
}

// --- TStopwatch -------------------------------------------------------------------

void TStopwatch::Stop() {
  if (!FRunning)
    return;
  FStop = std::chrono::steady_clock::now();
  FRunning = false;
}

std::int64_t TStopwatch::ElapsedMilliseconds() const {
  const auto end = FRunning ? std::chrono::steady_clock::now() : FStop;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - FStart).count();
}

// --- THttpRequest ----------------------------------------------------------------

THttpRequest::THttpRequest(THttpServerImplementation& binding) : ServerImplementation(binding) {
  // ParseURL needs Browser, since GetDefaultPageName reads its flags. The timer is started after
  // it, so parsing time is not counted.
  Browser = std::make_unique<TBrowser>(Field("HTTP_USER_AGENT"));
  ParseURL();
  Timer.Start();
}

THttpRequest::~THttpRequest() = default;

void THttpRequest::ParseURL() {
  ParseParameters();
  ParseFileName();
  const std::size_t dot = fUrlFileName.rfind('.');
  fUrlDocumentName = dot == std::string::npos ? fUrlFileName : fUrlFileName.substr(0, dot);
  ChooseKind();
  Catalog().DetectCurrentBaseURL(Url());
  if (fRequestKind == rkPage)
    ChoosePage();
}

void THttpRequest::ParseParameters() {
  std::string query = RawQuery();
  // The extra decoding brings back the separators: "cls=res%26v2url=1" becomes "cls=res&v2url=1"
  // and splits into two parameters.
  if (IsOldStyleURL(query))
    query = decodeURIComponent(query);
  // Segments are split before their values are decoded, so an encoded "&" inside a value stays
  // there. "a=1&flag&b=x=y" gives a with "1", flag with an empty value and b with "x=y".
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::size_t end = amp == std::string::npos ? query.size() : amp;
    const std::string segment = query.substr(start, end - start);
    // An empty segment ends the parameters; what follows is not read.
    if (segment.empty())
      break;
    const std::size_t eq = segment.find('=');
    if (eq == std::string::npos) {
      URLParameters.push_back({segment, ""});
    } else {
      URLParameters.push_back({segment.substr(0, eq), decodeURIComponent(segment.substr(eq + 1))});
    }
    if (amp == std::string::npos)
      break;
    start = amp + 1;
  }
}

void THttpRequest::ParseFileName() {
  std::string name = Url();
  const std::size_t question = name.find('?');
  if (question != std::string::npos)
    name.resize(question);
  name = StripLeadingSlash(name);

  TCatalog& catalog = Catalog();
  const std::string module = StripLeadingSlash(catalog.ModuleFileName());
  if (!module.empty() && BeginsWithFolder(name, module)) {
    name.erase(0, module.size());
  } else {
    for (const std::string& base : catalog.BaseURLs()) {
      if (BeginsWithFolder(name, base)) {
        // base may still have its leading slash, which name has lost: "/app" erases four
        // characters of "app/main" and leaves "main". For the bare name "app" the length is capped
        // at three.
        name.erase(0, std::min(base.size(), name.size()));
        break;
      }
    }
  }
  fUrlFileName = name;
}

void THttpRequest::ChooseKind() {
  const std::string cls = GetURLParameterValue("cls");
  // Without "cls" the request is for a page; the web UI's packaged
  // resources, which would make it a resource request, do not exist here.
  fRequestKind = cls.empty() ? rkPage : RequestKindFromCls(cls);
}

void THttpRequest::ChoosePage() {
  // The start page replaces the file and document names too, so the three names agree. The
  // "Cache/Index" test is case-sensitive and needs an underscore somewhere in the name as well.
  if (fUrlFileName.empty() || fUrlFileName == "/" ||
      (Contains(fUrlFileName, "_") && Contains(fUrlFileName, "Cache/Index"))) {
    fUrlPageName = GetDefaultPageName();
    fUrlFileName = fUrlPageName;
    fUrlDocumentName = fUrlPageName;
    return;
  }
  // No page of this system carries URL masks: the page is the file name.
  fUrlPageName = fUrlFileName;
}

const TURLParameter* THttpRequest::GetURLParameterByName(const std::string& name) const {
  for (const auto& p : URLParameters) {
    if (SameText(p.Name, name))
      return &p;
  }
  return nullptr;
}

std::string THttpRequest::GetURLParameterValue(const std::string& name) const {
  const TURLParameter* p = GetURLParameterByName(name);
  return p ? p->Value : std::string();
}

std::int32_t THttpRequest::GetTimeZoneOffset() const {
  std::int32_t result = 0;
  // There is no break, so the last tzo decides: "tzo=60&tzo=x" gives 0, not 60.
  for (const auto& p : URLParameters) {
    if (SameText(p.Name, "tzo"))
      result = StrToIntDef(p.Value, 0);
  }
  return result;
}

std::string THttpRequest::GetThemeName() const {
  std::string result;
  for (const auto& p : URLParameters) {
    if (SameText(p.Name, "thm"))
      result = p.Value;
  }
  return result;
}

std::string THttpRequest::Language() const {
  return GetURLParameterValue("lng");
}
std::string THttpRequest::Locale() const {
  return GetURLParameterValue("loc");
}

std::string THttpRequest::Query() const {
  return decodeURIComponent(RawQuery());
}

std::string THttpRequest::BoundaryString() const {
  const std::string type = LowerCase(ContentType());
  static const std::string cBoundary = "boundary=";
  const std::size_t at = type.find(cBoundary);
  if (at == std::string::npos)
    return "";
  return "--" + type.substr(at + cBoundary.size());
}

const std::vector<std::string>& THttpRequest::Cookies() {
  // The split happens once; the returned reference stays good as long as the request, since
  // fCookies is not replaced afterwards.
  if (!fCookies)
    fCookies = std::make_unique<std::vector<std::string>>(SplitCookieText(Cookie()));
  return *fCookies;
}

// A missing cookie and one without a value both read as empty. Only the first "=" splits: "k=a=b"
// gives "a=b".
std::string THttpRequest::CookieByName(const std::string& name) {
  for (const std::string& item : Cookies()) {
    const std::size_t eq = item.find('=');
    const std::string item_name = eq == std::string::npos ? item : item.substr(0, eq);
    if (SameText(item_name, name))
      return eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return "";
}

bool THttpRequest::IsLocalHost() const {
  const std::string host = Host();
  return Contains(LowerCase(host), "localhost") || Contains(host, "127.0.0.1");
}

std::string THttpRequest::WebsiteDomainName() const {
  return fWebsiteDomainName.empty() ? Catalog().WebsiteDomainName : fWebsiteDomainName;
}

std::string THttpRequest::ResolveURL(const std::string& url) const {
  // "$servicedomain" does not contain "$domain", so this pass leaves it alone. The second pass
  // also scans the text that this one inserted.
  std::string result = ReplaceAll(url, "$domain", WebsiteDomainName());
  return ReplaceAll(result, "$servicedomain", Catalog().WebServiceDomainName);
}

std::string THttpRequest::GetDefaultPageName() const {
  const TCatalog& catalog = Catalog();
  // The tests go from narrow to wide: an iPad whose user agent marks it as mobile Safari is also
  // IsMobile, so with UseIPadPage off it gets the mobile page if UseMobilePage is set, and
  // otherwise the default.
  if (catalog.UseIPhonePage && (Browser->IsiPhone || Browser->IsiPod)) {
    return catalog.DefaultiPhonePage;
  }
  if (catalog.UseIPadPage && Browser->IsiPad)
    return catalog.DefaultiPadPage;
  if (catalog.UseMobilePage && Browser->IsMobile)
    return catalog.DefaultMobilePage;
  return catalog.DefaultPageName;
}

}  // namespace qoro
