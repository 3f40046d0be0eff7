// The wire forms of the records, held fixed: a filled instance of each
// record family is written to XML (plain and encoded) and to JSON, compared
// with the text the records produced when it was captured, then read back
// into a fresh instance that must write the same text again. The identity
// client's records are also copied (CopyTo / Clone) and the copy must write
// the same text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../wire_text.h"
#include "identity/identity_records.h"
#include "identity/ids_records.h"
#include "rpc/json_value.h"
#include "rpc/xml_element.h"
#include "runtime/date_time.h"
#include "service/queue_message.h"
#include "service/settings_response.h"

namespace qoro {
namespace {

// The parts after the year all differ (5, 6, 7, 8, 9 and 250), so month and day or minute and
// second swapped in writing or reading would change the text. The captured forms show this moment
// as 2024-05-06T07:08:09.250Z: the month counts from 1, each part is padded with zeros and the
// milliseconds are kept. A new value here needs the same change in each captured text that prints
// it.
const TDateTime kWhen = EncodeDateTime(2024, 5, 6, 7, 8, 9, 250);
// Differs from kWhen in every part, so a record that mixed up two of its dates, such as
// LastLoginDate and LastModifiedDate, would write other text. Its milliseconds are zero, and the
// captured text still ends in 05.000Z, which holds the rule that a whole second is written with
// its three decimals.
const TDateTime kLater = EncodeDateTime(2025, 1, 2, 3, 4, 5, 0);

// --- identity client records ----------------------------------------------

TOwned<TISParameters> ISParameters(const std::string& prefix, int count) {
  // Builds a set of count name and value pairs numbered from 0, with the prefix in front of both.
  // ISParameters("P", 2) gives PName0 with "PValue <&> 0" and PName1 with "PValue <&> 1". The
  // prefix tells the captured text which set a pair came from, so a pair that ends up under the
  // wrong parent is seen at once.
  TOwned<TISParameters> set = New<TISParameters>();
  for (int i = 0; i < count; ++i) {
    TOwned<TISParameter> p = New<TISParameter>();
    p->Name = prefix + "Name" + std::to_string(i);
    // The three characters in the middle are the ones XML text has to escape. In the captured XML
    // they stand as &lt;&amp;&gt;, while the JSON carries them unchanged as <&>. Reading the XML
    // back has to undo the escape exactly once, or the second writing would differ.
    p->Value = prefix + "Value <&> " + std::to_string(i);
    // Ownership of the pair passes to the set here, so p must not be used after this line. Name
    // and Value are therefore filled in before it. The order of the calls is the order of the item
    // elements in the captured text.
    set->Add(std::move(p));
  }
  return set;
}

void FillISUser(TISUserAccount& a, const std::string& p) {
  a.SessionID = p + "S";
  a.UserID = p + "U";
  a.AccountID = p + "A";
  a.Username = p + "user";
  a.Domain = p + "dom";
  a.Password = p + "pw";
  a.FirstName = p + "First";
  a.LastName = p + "Last";
  a.FullName = p + "Full Name";
  a.Organisation = p + "Org";
  // The flag is a byte holding 1, and its two wire forms differ: the XML has the word true, the
  // JSON has the number 1. The read-back test feeds both spellings to the record and expects the
  // same spelling out again.
  a.PrimaryAdministrator = 1;
  a.Email = p + "a@example.org";
  a.PasswordExpired = 1;
  // The two dates are deliberately unequal. The first is written with .250 and the second with
  // .000, so the text shows which member each came from.
  a.LastLoginDate = kWhen;
  a.LastModifiedDate = kLater;
  // The account already has its own Parameters object after New, and this fills that object
  // instead of replacing it. The set built by ISParameters is a temporary that is gone at the end
  // of the statement, so the values in the captured text must by then be held by the account
  // itself.
  ISParameters(p + "P", 2)->CopyTo(*a.Parameters);
  // Groups is a list of whole parameter sets, which gives two levels of Records and item in the
  // text. The two groups differ in size, one pair under G and two under H, so a writer or reader
  // that merged the groups, or closed the inner list at the wrong place, would be noticed.
  a.Groups->Add(ISParameters(p + "G", 1));
  a.Groups->Add(ISParameters(p + "H", 2));
}

// Uses the empty prefix, so the captured text shows the bare suffixes such as S, U and A. The
// result is handed back as the base type, because TWireCase keeps all its builders under one
// signature; the object behind it remains a TISUserAccount. The copy test relies on that when it
// casts the result back.
TOwned<TSerializable> ISUserAccount() {
  TOwned<TISUserAccount> a = New<TISUserAccount>();
  FillISUser(*a, "");
  return a;
}

// Builds the deepest record of the identity client family: an organisation with its own parameters
// and groups, and two full users that each carry parameters and groups again. It serves as a wire
// case and also as the source in the copy test, so a change to its values affects both.
TOwned<TSerializable> ISOrgAccount() {
  TOwned<TISOrgAccount> o = New<TISOrgAccount>();
  // The copy test writes this same literal, "OS", into its copy before comparing the JSON. If the
  // value changes here, it has to change there too.
  o->SessionID = "OS";
  o->AccountID = "OA";
  o->AccountName = "Acme";
  o->Site = "https://acme.example";
  // The organisation's own pair is OName0 and its group's pair below is OGName0. Both prefixes
  // start with O but stay different from the users' u1 and u2, so the level a pair belongs to can
  // be read from its name.
  ISParameters("O", 1)->CopyTo(*o->Parameters);
  o->Groups->Add(ISParameters("OG", 1));
  // Two users are needed to show that the list is repeated and keeps its order: everything of the
  // first begins with u1 and everything of the second with u2. A reader that reused one object for
  // both items would write u2 values twice.
  for (const char* p : {"u1", "u2"}) {
    TOwned<TISUserAccount> a = New<TISUserAccount>();
    FillISUser(*a, p);
    // The filled account is given to the list and a is empty from here on; the next round makes a
    // new one. In the wire text the list sits two elements deep, as UserAccounts, then Users, then
    // one item for each account.
    o->UserAccounts->Add(std::move(a));
  }
  return o;
}

// Returns the concrete space type, since ISSpaces adds the result to a list of spaces and is not
// itself a wire case builder for a single one. The prefix marks the space and both of its tools,
// so with "a" the space is aSP and its tools are aT0 and aT1.
TOwned<TISSpace> ISSpace(const std::string& p) {
  TOwned<TISSpace> s = New<TISSpace>();
  s->SpaceID = p + "SP";
  s->Name = p + "Space";
  // A false flag is part of the form: the captured XML has false and the JSON has 0. Leaving the
  // element out when the flag is 0 would fail the comparison.
  s->IsPublic = 0;
  s->Domain = p + "dom";
  s->AccountID = p + "A";
  s->GroupID = p + "G";
  s->ParentSpaceID = p + "Parent";
  s->DefaultLanguage = "en";
  // For a space the parameters are one plain string, unlike the parameter sets of the user
  // accounts. The commas and equals signs are ordinary characters here, and the captured text
  // carries the string whole, without splitting it into pairs.
  s->Parameters = "CookieBase=x,y=z";
  // The loop index drives the numeric and boolean members, so the two tools cover different
  // values. Tool 0 gets order 7, visibility 0 and a false footer flag; tool 1 gets order 8,
  // visibility -1 and a true one.
  for (int i = 0; i < 2; ++i) {
    TOwned<TISTool> t = New<TISTool>();
    t->ToolID = p + "T" + std::to_string(i);
    t->Name = p + "Tool";
    // The ampersand in the query string must be escaped in XML, where it reads /t?a=1&amp;b=2, and
    // must stay a bare & in JSON. It also covers escaping in a member other than a parameter
    // value.
    t->URL = "/t?a=1&b=2";
    t->Category = "cat";
    t->Order = i + 7;
    // Gives 0 for the first tool and -1 for the second. The negative value shows that the sign is
    // kept by both forms and by both readers; an unsigned conversion on the way would turn it into
    // a large number.
    t->Visibility = -i;
    t->Language = "de";
    t->SpaceID = p + "SP";
    // The index is an int and the flag a byte type, so the narrowing is written out. Only 0 and 1
    // occur, because the loop has two rounds; a third round would put 2 into a flag whose XML form
    // is a word, and could not come back unchanged from it.
    t->IsFooterItem = static_cast<TBooleanByte>(i);
    t->Parameters = "k=v";
    // The tools are owned by the space once added. In this family the list stands under two
    // elements that are both called Tools, an outer one for the member and an inner one for its
    // items, and the captured text holds that doubling fixed.
    s->Tools->Add(std::move(t));
  }
  return s;
}

// Two spaces with two tools each, told apart by the prefixes a and b. This checks a list inside a
// list: a reader that put all four tools into one space, or changed the order, would write
// something else. The copy test clones the same structure.
TOwned<TSerializable> ISSpaces() {
  TOwned<TISSpaces> spaces = New<TISSpaces>();
  spaces->Add(ISSpace("a"));
  spaces->Add(ISSpace("b"));
  return spaces;
}

// The smallest record of the family, with one flag and two strings. With no nesting, a failure in
// this case alone points to the flat members and not to the lists.
TOwned<TSerializable> ISCreateResult() {
  TOwned<TISCreateResult> r = New<TISCreateResult>();
  r->Success = 1;
  r->Message = "made";
  r->Id = "ID-7";
  return r;
}

// A result with two plain members followed by a list of users, which has the same UserAccounts and
// Users nesting as the organisation's.
TOwned<TSerializable> ISQueryUsersResult() {
  TOwned<TISQueryUsersResult> r = New<TISQueryUsersResult>();
  // The values are chosen to exercise the form and do not describe a real answer: the result is
  // marked as failed and still carries a user. The captured text contains the user in full, so
  // writing must not depend on Success being set.
  r->Success = 0;
  r->Message = "none found";
  TOwned<TISUserAccount> a = New<TISUserAccount>();
  // The prefix q marks the user as the query's, so the texts of this case have qU and quser where
  // the organisation case has u1U and u1user.
  FillISUser(*a, "q");
  r->UserAccounts->Add(std::move(a));
  return r;
}

// --- identity service records -------------------------------------------------

TOwned<TIDS_Parameters> IDSParameters(const std::string& prefix, int count) {
  // The counterpart of ISParameters for the identity service records. The pairs are reached
  // through the Records member here, not added to the set directly. With the prefix "cG" and a
  // count of 2 it yields cGN0 with cGV0 and cGN1 with cGV1. The values are plain text, as escaping
  // is already exercised by the identity client records.
  TOwned<TIDS_Parameters> set = New<TIDS_Parameters>();
  for (int i = 0; i < count; ++i) {
    TOwned<TIDS_Parameter> p = New<TIDS_Parameter>();
    p->Name = prefix + "N" + std::to_string(i);
    p->Value = prefix + "V" + std::to_string(i);
    // Fill first, then add: the pair belongs to the list after this call and p no longer refers to
    // it. Numbering from 0 makes the order of insertion visible in the text.
    set->Records->Add(std::move(p));
  }
  return set;
}

// Fills the members shared by a plain user and a user being created, which is why it takes the
// base type by reference and is given a TIDS_CreateUser in one place. It expects a record fresh
// from New, because the lines further down address the first parameter by its index. The prefix
// works as in FillISUser: "c" gives cU, cA and cname.
void FillIDSUser(TIDS_User& u, const std::string& p) {
  u.UserId = p + "U";
  u.AccountId = p + "A";
  u.UserName = p + "name";
  u.Domain = p + "dom";
  u.FirstName = p + "F";
  u.LastName = p + "L";
  // The prefix stands once in front of the whole string, so for "c" the full name is "cF L" and
  // not "cF cL". It is a value of its own, so a full name put together from the first and last
  // name would not match.
  u.FullName = p + "F L";
  u.Email = p + "e@example.org";
  u.Organisation = p + "Org";
  // In the encoded form this member is marked xsd:boolean while its text is the same word, true,
  // as in the plain form. The dates below are marked xsd:dateTime in the same way, with unchanged
  // text.
  u.PrimaryAdministrator = 1;
  u.LastLoginDate = kWhen;
  u.LastModifiedDate = kLater;
  // Adds an empty pair first and fills it in place afterwards, the reverse of what IDSParameters
  // does. Because of this, the list must hand out the stored object itself: setting a member on a
  // copy would leave the name and value empty in the text.
  u.Parameters->Records->Add(New<TIDS_Parameter>());
  // Index 0 is the pair just added only because the list was empty before. On a user that already
  // had a parameter, these two lines would overwrite that older pair and leave the new one blank.
  u.Parameters->Records->GetItems(0)->Name = p + "Lang";
  u.Parameters->Records->GetItems(0)->Value = "en";
  // One group holding two pairs. In the encoded form the Groups element is marked IDS_Assets and
  // the pairs' Name and Value are marked xsd:string, while the Records and item elements between
  // them carry no type.
  u.Groups->Records->Add(IDSParameters(p + "G", 2));
}

// Covers a record that extends another one. The captured text lists all members of the user first,
// in their usual order, and the one added by TIDS_CreateUser after the Groups element, so the
// derived part must be written after the inherited part.
TOwned<TSerializable> IDSCreateUser() {
  TOwned<TIDS_CreateUser> u = New<TIDS_CreateUser>();
  FillIDSUser(*u, "c");
  // Set after the shared fill, since TIDS_User has no part in it: FillIDSUser sees only the base
  // type and the texts of the plain user cases contain no such element.
  u->Password = "secret";
  return u;
}

// Builds an account with all three of its nested members filled. It returns the concrete type
// because the account is added to the list of a query result and is not written as a record on its
// own. With "x" the account id is xA and the user below it starts with xu.
TOwned<TIDS_Account> IDSAccount(const std::string& p) {
  TOwned<TIDS_Account> a = New<TIDS_Account>();
  a->AccountId = p + "A";
  a->AccountName = p + "Acme";
  a->Site = p + "site";
  // This pair is left without name and value on purpose of coverage: it fixes how empty strings
  // look. The plain form has <Name /> and <Value />, and the encoded form keeps the type on the
  // empty element, as in <Name xsi:type="xsd:string" />. The item itself is still written, so a
  // pair with nothing in it is not dropped, and reading it back must yield one pair again.
  a->Parameters->Records->Add(New<TIDS_Parameter>());
  a->Groups->Records->Add(IDSParameters(p + "AG", 1));
  TOwned<TIDS_User> u = New<TIDS_User>();
  // Extends the account's prefix, so "x" becomes "xu" and the user's id is xuU. The account id xA
  // and the user's own account id xuA therefore differ, and neither can stand in for the other
  // unnoticed.
  FillIDSUser(*u, p + "u");
  // The user sits three levels down in the finished text, inside Users, Records and item, and
  // brings its own parameters and groups along. In the encoded form the Users element is marked
  // IDS_Users.
  a->Users->Records->Add(std::move(u));
  return a;
}

// Covers a single nested record, as opposed to a list. The user is an element named User directly
// under the root, without Records or item around it, and is marked IDS_User in the encoded form.
TOwned<TSerializable> IDSLoginResult() {
  TOwned<TIDS_LoginResult> r = New<TIDS_LoginResult>();
  r->SessionId = "SID";
  // The User object exists as soon as the login result does and is filled where it is. Members of
  // the result itself follow it in the text, so the writer has to return to the outer level after
  // the user's last group.
  FillIDSUser(*r->User, "l");
  r->LastUseDate = kWhen;
  // Here the expiry flag belongs to the login result and not to the user, unlike in the identity
  // client's TISUserAccount. In the captured text it is the last element, outside the User
  // element.
  r->PasswordExpired = 1;
  return r;
}

// The identity service's version of a list of spaces. It carries the same members as the identity
// client's, but the wrapping differs: lists are written as Records with item elements, so the
// tools stand under Tools and Records where the other family has Tools twice.
TOwned<TSerializable> IDSSpaces() {
  TOwned<TIDS_Spaces> spaces = New<TIDS_Spaces>();
  TOwned<TIDS_Space> s = New<TIDS_Space>();
  s->SpaceID = "SP";
  s->Name = "Space";
  // True here, while the spaces of the identity client case have false, so between the two
  // families both values of this member are covered.
  s->IsPublic = 1;
  s->Domain = "dom";
  s->AccountID = "A";
  s->GroupID = "G";
  s->ParentSpaceID = "P";
  s->DefaultLanguage = "fr";
  s->Parameters = "a=b";
  TOwned<TIDS_Tool> t = New<TIDS_Tool>();
  t->ToolID = "T";
  t->Name = "Tool";
  t->URL = "/x";
  t->Category = "c";
  // Order and Visibility are the members that the encoded form marks as xsd:int. The negative
  // Visibility is written as -2, with its sign and no padding.
  t->Order = 3;
  t->Visibility = -2;
  t->Language = "en";
  t->SpaceID = "SP";
  t->IsFooterItem = 1;
  t->Parameters = "p";
  // The tool has to go into the space before the space goes into the list on the next line,
  // because s gives up its object there and can no longer be reached through this variable.
  s->Tools->Records->Add(std::move(t));
  spaces->Records->Add(std::move(s));
  return spaces;
}

// Covers a record with a list of plain strings between simple members. The order of the elements
// follows the record's own order: the ids stand after Exact and before Modified.
TOwned<TSerializable> IDSUserFilter() {
  TOwned<TIDS_UserFilter> f = New<TIDS_UserFilter>();
  f->UserName = "n";
  f->FullName = "f";
  // The element is spelled EMail in this record, with a capital M, while the user records write
  // Email. The names on the wire are compared letter by letter, so the two spellings are not
  // interchangeable.
  f->EMail = "e";
  f->Organisation = "o";
  f->AccountId = "a";
  f->Exact = 1;
  // The ids are written as item elements that hold the text directly, <item>U1</item>, with no
  // record inside. In the encoded form neither the list nor its items get a type, although the
  // simple members around them do.
  f->UserIds->Add("U1");
  f->UserIds->Add("U2");
  f->Modified = kWhen;
  f->GetExtraData = 1;
  return f;
}

// A short filter that begins with its list, so no simple member comes before the ids in the text.
// It has a single id, which shows that a list of one is still wrapped in AccountIds and item.
TOwned<TSerializable> IDSAccountFilter() {
  TOwned<TIDS_AccountFilter> f = New<TIDS_AccountFilter>();
  f->AccountIds->Add("A1");
  f->Modified = kLater;
  // Set to 0 and still written, as the word false. Together with the user filter, which sets 1,
  // both values of this member are held.
  f->GetExtraData = 0;
  return f;
}

// Here the simple string follows the list of ids, so the writer and the reader must go on
// correctly after the closing GroupIds element. The two ids also fix their order, G1 before G2.
TOwned<TSerializable> IDSGroupFilter() {
  TOwned<TIDS_GroupFilter> f = New<TIDS_GroupFilter>();
  f->GroupIds->Add("G1");
  f->GroupIds->Add("G2");
  // The name appears on the wire exactly as the member is spelled, with GUID in capitals. Its
  // value shares the letters OG with a prefix in ISOrgAccount, but the two builders have nothing
  // to do with each other.
  f->OrganisationGUID = "OG";
  f->Modified = kWhen;
  return f;
}

// Both captured texts of this case are the single empty element <Record />. The values set here
// therefore do not appear in either form, and the read-back of this case starts from an element
// without children.
TOwned<TSerializable> IDSGroupMembershipFilter() {
  TOwned<TIDS_GroupMembershipFilter> f = New<TIDS_GroupMembershipFilter>();
  f->GroupMembershipIds->Add("M1");
  f->Modified = kWhen;
  return f;
}

// Covers a result whose Records list belongs to the result itself: the element stands at the same
// level as Done and RecordLocator. The list members of this kind carry no type in the encoded
// form, whereas each user's simple members inside them do.
TOwned<TSerializable> IDSQueryUsers() {
  TOwned<TIDS_QueryUsers> q = New<TIDS_QueryUsers>();
  q->Done = 1;
  // Looks like a number but is a string member: the encoded form marks it xsd:string. A reader
  // that went through a number would drop leading zeros or fail on other text.
  q->RecordLocator = "7";
  TOwned<TIDS_User> u = New<TIDS_User>();
  // The prefix is q as in ISQueryUsersResult, but the records are of another family with other
  // suffixes, so the texts differ: here the user name is qname, there it is quser.
  FillIDSUser(*u, "q");
  q->Records->Add(std::move(u));
  return q;
}

// Takes the account built by IDSAccount through the query's own list, which makes this the case
// with the deepest nesting among the identity service records: query, account, user, group and
// pair. It is also the one that contains the empty pair.
TOwned<TSerializable> IDSQueryAccounts() {
  TOwned<TIDS_QueryAccounts> q = New<TIDS_QueryAccounts>();
  // An unfinished query, written as false. The user query sets 1, so both values of Done are
  // covered.
  q->Done = 0;
  q->RecordLocator = "3";
  q->Records->Add(IDSAccount("x"));
  return q;
}

// The item type here has only string members, so in the encoded form every element inside item is
// marked xsd:string. The list has the same shape as in the other two queries that add to their own
// Records.
TOwned<TSerializable> IDSQueryAppInstances() {
  TOwned<TIDS_QueryAppInstances> q = New<TIDS_QueryAppInstances>();
  q->Done = 1;
  q->RecordLocator = "1";
  TOwned<TIDS_AppInstance> i = New<TIDS_AppInstance>();
  i->InstanceID = "I";
  i->InstanceName = "Inst";
  i->URL = "/i";
  // The plural is the name used on the wire as well. Renaming the member's element to the singular
  // would break the comparison and the reading of existing text.
  i->Descriptions = "d";
  i->Parameters = "p";
  q->Records->Add(std::move(i));
  return q;
}

// Unlike the user and account queries, this result has no Records list of its own. Its data sits
// in a member called Groups that holds the list, so the text has Groups and then Records, and the
// encoded form marks Groups as IDS_Assets.
TOwned<TSerializable> IDSQueryGroups() {
  TOwned<TIDS_QueryGroups> q = New<TIDS_QueryGroups>();
  q->Done = 1;
  q->RecordLocator = "2";
  // Adds one group of two pairs, QGN0 and QGN1. The group has no name of its own on the wire; it
  // is an item whose content is another Records list.
  q->Groups->Records->Add(IDSParameters("QG", 2));
  return q;
}

// Has the same structure as the group query, with GroupMemberships as the element's name and the
// same type mark, IDS_Assets. Only the name tells the two results apart on the wire, and the
// prefix QM does the same for their values.
TOwned<TSerializable> IDSQueryGroupMemberships() {
  TOwned<TIDS_QueryGroupMemberships> q = New<TIDS_QueryGroupMemberships>();
  q->Done = 0;
  q->RecordLocator = "9";
  q->GroupMemberships->Records->Add(IDSParameters("QM", 1));
  return q;
}

// --- event service records ------------------------------------------------------

TOwned<TSerializable> QueueMessage() {
  // Fills the message of the event service. This record writes the same XML in both forms, without
  // type marks, so its two captured texts are equal.
  TOwned<TQueueMessage> m = New<TQueueMessage>();
  m->ID = "E1";
  m->QueueID = "L1";
  m->Channel = "News";
  m->ChannelID = "C1";
  // The content is itself markup and must travel as text. In XML its angle brackets are escaped
  // and the &amp; it already contains becomes &amp;amp;, so that one decoding gives back &amp; and
  // not a bare ampersand. The double quotes stay as they are in XML text, while JSON escapes
  // exactly those, as \", and leaves the brackets alone.
  m->Content = "<payload a=\"1\">&amp;</payload>";
  m->SentTime = kWhen;
  // A number on both sides: the XML has the digits 30 and the JSON has 30 without quotes. The
  // quotes would appear if the member were written as a string.
  m->DelayTime = 30;
  return m;
}

TOwned<TSerializable> SettingsResponse() {
  // Builds the one record in the table that has both type marks in its encoded XML and a JSON
  // form. The identity service records have the marks but no JSON, and the others have JSON but no
  // marks.
  TOwned<TSettingsResponse> r = New<TSettingsResponse>();
  r->ErrorMessage = "none";
  r->Success = 1;
  r->InstanceId = "INST";
  // Two tags show how this list is repeated: each entry is an element called Tag, not item,
  // directly under Tags. In the encoded form the outer element is marked ArrayOfTag and each entry
  // Tag, and in JSON the entries form an array under the key Tag.
  for (const char* name : {"a", "b"}) {
    TOwned<TTag> tag = New<TTag>();
    tag->Name = name;
    // The name has to become a std::string first, since two C strings cannot be joined with +. The
    // values are then a-value and b-value, so a name paired with the other tag's value would show.
    tag->Value = std::string(name) + "-value";
    // The first Tags is the response's member, and its Tag is the list inside it, which
    // corresponds to the Tags and Tag levels in the captured text.
    r->Tags->Tag->Add(std::move(tag));
  }
  return r;
}

// --- the forms ---------------------------------------------------------------

using test::JSONOf;
using test::WithCRLF;
using test::XMLOf;

// One row of the table: how to build a record, and the texts it has to produce. The texts are
// plain pointers to string literals, which live as long as the program, so rows can be copied
// freely by the test framework. A new record needs a builder above and a row in kWireCases; both
// tests then pick it up without further code.
struct TWireCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters, digits or underscores, which is what GoogleTest accepts there.
  const char* Name;
  // A function and not a finished record, so each test gets a fresh instance and nothing a test
  // does to one can reach another. It also delays the work until a test runs, instead of building
  // all the records during static initialisation.
  std::function<TOwned<TSerializable>()> Make;
  // The plain form, and the only XML that is also read back. The literal starts right after the
  // opening parenthesis and ends with a line break after the closing Record element; both ends
  // count in the comparison.
  const char* XML;
  // The form written when the second argument of XMLOf is true. For the identity client records
  // and the queue message it equals the plain text; for the others with content it adds xsi:type
  // to the typed elements. It is compared when written but not read back.
  const char* EncodedXML;
  const char* JSON;  // nullptr: the record has no JSON form
};

// Captured from the records as they were written field by field.
const TWireCase kWireCases[] = {
    {"ISUserAccount", ISUserAccount,
     R"golden(<Record>
    <SessionID>S</SessionID>
    <UserID>U</UserID>
    <AccountID>A</AccountID>
    <Username>user</Username>
    <Domain>dom</Domain>
    <Password>pw</Password>
    <FirstName>First</FirstName>
    <LastName>Last</LastName>
    <FullName>Full Name</FullName>
    <Organisation>Org</Organisation>
    <PrimaryAdministrator>true</PrimaryAdministrator>
    <Email>a@example.org</Email>
    <PasswordExpired>true</PasswordExpired>
    <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
    <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
    <Parameters>
        <Records>
            <item>
                <Name>PName0</Name>
                <Value>PValue &lt;&amp;&gt; 0</Value>
            </item>
            <item>
                <Name>PName1</Name>
                <Value>PValue &lt;&amp;&gt; 1</Value>
            </item>
        </Records>
    </Parameters>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>GName0</Name>
                        <Value>GValue &lt;&amp;&gt; 0</Value>
                    </item>
                </Records>
            </item>
            <item>
                <Records>
                    <item>
                        <Name>HName0</Name>
                        <Value>HValue &lt;&amp;&gt; 0</Value>
                    </item>
                    <item>
                        <Name>HName1</Name>
                        <Value>HValue &lt;&amp;&gt; 1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
</Record>
)golden",
     R"golden(<Record>
    <SessionID>S</SessionID>
    <UserID>U</UserID>
    <AccountID>A</AccountID>
    <Username>user</Username>
    <Domain>dom</Domain>
    <Password>pw</Password>
    <FirstName>First</FirstName>
    <LastName>Last</LastName>
    <FullName>Full Name</FullName>
    <Organisation>Org</Organisation>
    <PrimaryAdministrator>true</PrimaryAdministrator>
    <Email>a@example.org</Email>
    <PasswordExpired>true</PasswordExpired>
    <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
    <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
    <Parameters>
        <Records>
            <item>
                <Name>PName0</Name>
                <Value>PValue &lt;&amp;&gt; 0</Value>
            </item>
            <item>
                <Name>PName1</Name>
                <Value>PValue &lt;&amp;&gt; 1</Value>
            </item>
        </Records>
    </Parameters>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>GName0</Name>
                        <Value>GValue &lt;&amp;&gt; 0</Value>
                    </item>
                </Records>
            </item>
            <item>
                <Records>
                    <item>
                        <Name>HName0</Name>
                        <Value>HValue &lt;&amp;&gt; 0</Value>
                    </item>
                    <item>
                        <Name>HName1</Name>
                        <Value>HValue &lt;&amp;&gt; 1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
</Record>
)golden",
     R"golden({"SessionID":"S","UserID":"U","AccountID":"A","Username":"user","Domain":"dom","Password":"pw","FirstName":"First","LastName":"Last","FullName":"Full Name","Organisation":"Org","PrimaryAdministrator":1,"Email":"a@example.org","PasswordExpired":1,"LastLoginDate":"2024-05-06T07:08:09.250Z","LastModifiedDate":"2025-01-02T03:04:05.000Z","Parameters":{"Records":[{"Name":"PName0","Value":"PValue <&> 0"},{"Name":"PName1","Value":"PValue <&> 1"}]},"Groups":{"Records":[{"Records":[{"Name":"GName0","Value":"GValue <&> 0"}]},{"Records":[{"Name":"HName0","Value":"HValue <&> 0"},{"Name":"HName1","Value":"HValue <&> 1"}]}]}})golden"},
    {"ISOrgAccount", ISOrgAccount,
     R"golden(<Record>
    <SessionID>OS</SessionID>
    <AccountID>OA</AccountID>
    <AccountName>Acme</AccountName>
    <Site>https://acme.example</Site>
    <Parameters>
        <Records>
            <item>
                <Name>OName0</Name>
                <Value>OValue &lt;&amp;&gt; 0</Value>
            </item>
        </Records>
    </Parameters>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>OGName0</Name>
                        <Value>OGValue &lt;&amp;&gt; 0</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
    <UserAccounts>
        <Users>
            <item>
                <SessionID>u1S</SessionID>
                <UserID>u1U</UserID>
                <AccountID>u1A</AccountID>
                <Username>u1user</Username>
                <Domain>u1dom</Domain>
                <Password>u1pw</Password>
                <FirstName>u1First</FirstName>
                <LastName>u1Last</LastName>
                <FullName>u1Full Name</FullName>
                <Organisation>u1Org</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>u1a@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>u1PName0</Name>
                            <Value>u1PValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>u1PName1</Name>
                            <Value>u1PValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>u1GName0</Name>
                                    <Value>u1GValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>u1HName0</Name>
                                    <Value>u1HValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>u1HName1</Name>
                                    <Value>u1HValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
            <item>
                <SessionID>u2S</SessionID>
                <UserID>u2U</UserID>
                <AccountID>u2A</AccountID>
                <Username>u2user</Username>
                <Domain>u2dom</Domain>
                <Password>u2pw</Password>
                <FirstName>u2First</FirstName>
                <LastName>u2Last</LastName>
                <FullName>u2Full Name</FullName>
                <Organisation>u2Org</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>u2a@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>u2PName0</Name>
                            <Value>u2PValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>u2PName1</Name>
                            <Value>u2PValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>u2GName0</Name>
                                    <Value>u2GValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>u2HName0</Name>
                                    <Value>u2HValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>u2HName1</Name>
                                    <Value>u2HValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
        </Users>
    </UserAccounts>
</Record>
)golden",
     R"golden(<Record>
    <SessionID>OS</SessionID>
    <AccountID>OA</AccountID>
    <AccountName>Acme</AccountName>
    <Site>https://acme.example</Site>
    <Parameters>
        <Records>
            <item>
                <Name>OName0</Name>
                <Value>OValue &lt;&amp;&gt; 0</Value>
            </item>
        </Records>
    </Parameters>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>OGName0</Name>
                        <Value>OGValue &lt;&amp;&gt; 0</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
    <UserAccounts>
        <Users>
            <item>
                <SessionID>u1S</SessionID>
                <UserID>u1U</UserID>
                <AccountID>u1A</AccountID>
                <Username>u1user</Username>
                <Domain>u1dom</Domain>
                <Password>u1pw</Password>
                <FirstName>u1First</FirstName>
                <LastName>u1Last</LastName>
                <FullName>u1Full Name</FullName>
                <Organisation>u1Org</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>u1a@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>u1PName0</Name>
                            <Value>u1PValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>u1PName1</Name>
                            <Value>u1PValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>u1GName0</Name>
                                    <Value>u1GValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>u1HName0</Name>
                                    <Value>u1HValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>u1HName1</Name>
                                    <Value>u1HValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
            <item>
                <SessionID>u2S</SessionID>
                <UserID>u2U</UserID>
                <AccountID>u2A</AccountID>
                <Username>u2user</Username>
                <Domain>u2dom</Domain>
                <Password>u2pw</Password>
                <FirstName>u2First</FirstName>
                <LastName>u2Last</LastName>
                <FullName>u2Full Name</FullName>
                <Organisation>u2Org</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>u2a@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>u2PName0</Name>
                            <Value>u2PValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>u2PName1</Name>
                            <Value>u2PValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>u2GName0</Name>
                                    <Value>u2GValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>u2HName0</Name>
                                    <Value>u2HValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>u2HName1</Name>
                                    <Value>u2HValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
        </Users>
    </UserAccounts>
</Record>
)golden",
     R"golden({"SessionID":"OS","AccountID":"OA","AccountName":"Acme","Site":"https://acme.example","Parameters":{"Records":[{"Name":"OName0","Value":"OValue <&> 0"}]},"Groups":{"Records":[{"Records":[{"Name":"OGName0","Value":"OGValue <&> 0"}]}]},"UserAccounts":{"Users":[{"SessionID":"u1S","UserID":"u1U","AccountID":"u1A","Username":"u1user","Domain":"u1dom","Password":"u1pw","FirstName":"u1First","LastName":"u1Last","FullName":"u1Full Name","Organisation":"u1Org","PrimaryAdministrator":1,"Email":"u1a@example.org","PasswordExpired":1,"LastLoginDate":"2024-05-06T07:08:09.250Z","LastModifiedDate":"2025-01-02T03:04:05.000Z","Parameters":{"Records":[{"Name":"u1PName0","Value":"u1PValue <&> 0"},{"Name":"u1PName1","Value":"u1PValue <&> 1"}]},"Groups":{"Records":[{"Records":[{"Name":"u1GName0","Value":"u1GValue <&> 0"}]},{"Records":[{"Name":"u1HName0","Value":"u1HValue <&> 0"},{"Name":"u1HName1","Value":"u1HValue <&> 1"}]}]}},{"SessionID":"u2S","UserID":"u2U","AccountID":"u2A","Username":"u2user","Domain":"u2dom","Password":"u2pw","FirstName":"u2First","LastName":"u2Last","FullName":"u2Full Name","Organisation":"u2Org","PrimaryAdministrator":1,"Email":"u2a@example.org","PasswordExpired":1,"LastLoginDate":"2024-05-06T07:08:09.250Z","LastModifiedDate":"2025-01-02T03:04:05.000Z","Parameters":{"Records":[{"Name":"u2PName0","Value":"u2PValue <&> 0"},{"Name":"u2PName1","Value":"u2PValue <&> 1"}]},"Groups":{"Records":[{"Records":[{"Name":"u2GName0","Value":"u2GValue <&> 0"}]},{"Records":[{"Name":"u2HName0","Value":"u2HValue <&> 0"},{"Name":"u2HName1","Value":"u2HValue <&> 1"}]}]}}]}})golden"},
    {"ISSpaces", ISSpaces,
     R"golden(<Record>
    <Spaces>
        <item>
            <SpaceID>aSP</SpaceID>
            <Name>aSpace</Name>
            <IsPublic>false</IsPublic>
            <Domain>adom</Domain>
            <AccountID>aA</AccountID>
            <GroupID>aG</GroupID>
            <ParentSpaceID>aParent</ParentSpaceID>
            <DefaultLanguage>en</DefaultLanguage>
            <Parameters>CookieBase=x,y=z</Parameters>
            <Tools>
                <Tools>
                    <item>
                        <ToolID>aT0</ToolID>
                        <Name>aTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>7</Order>
                        <Visibility>0</Visibility>
                        <Language>de</Language>
                        <SpaceID>aSP</SpaceID>
                        <IsFooterItem>false</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                    <item>
                        <ToolID>aT1</ToolID>
                        <Name>aTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>8</Order>
                        <Visibility>-1</Visibility>
                        <Language>de</Language>
                        <SpaceID>aSP</SpaceID>
                        <IsFooterItem>true</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                </Tools>
            </Tools>
        </item>
        <item>
            <SpaceID>bSP</SpaceID>
            <Name>bSpace</Name>
            <IsPublic>false</IsPublic>
            <Domain>bdom</Domain>
            <AccountID>bA</AccountID>
            <GroupID>bG</GroupID>
            <ParentSpaceID>bParent</ParentSpaceID>
            <DefaultLanguage>en</DefaultLanguage>
            <Parameters>CookieBase=x,y=z</Parameters>
            <Tools>
                <Tools>
                    <item>
                        <ToolID>bT0</ToolID>
                        <Name>bTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>7</Order>
                        <Visibility>0</Visibility>
                        <Language>de</Language>
                        <SpaceID>bSP</SpaceID>
                        <IsFooterItem>false</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                    <item>
                        <ToolID>bT1</ToolID>
                        <Name>bTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>8</Order>
                        <Visibility>-1</Visibility>
                        <Language>de</Language>
                        <SpaceID>bSP</SpaceID>
                        <IsFooterItem>true</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                </Tools>
            </Tools>
        </item>
    </Spaces>
</Record>
)golden",
     R"golden(<Record>
    <Spaces>
        <item>
            <SpaceID>aSP</SpaceID>
            <Name>aSpace</Name>
            <IsPublic>false</IsPublic>
            <Domain>adom</Domain>
            <AccountID>aA</AccountID>
            <GroupID>aG</GroupID>
            <ParentSpaceID>aParent</ParentSpaceID>
            <DefaultLanguage>en</DefaultLanguage>
            <Parameters>CookieBase=x,y=z</Parameters>
            <Tools>
                <Tools>
                    <item>
                        <ToolID>aT0</ToolID>
                        <Name>aTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>7</Order>
                        <Visibility>0</Visibility>
                        <Language>de</Language>
                        <SpaceID>aSP</SpaceID>
                        <IsFooterItem>false</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                    <item>
                        <ToolID>aT1</ToolID>
                        <Name>aTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>8</Order>
                        <Visibility>-1</Visibility>
                        <Language>de</Language>
                        <SpaceID>aSP</SpaceID>
                        <IsFooterItem>true</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                </Tools>
            </Tools>
        </item>
        <item>
            <SpaceID>bSP</SpaceID>
            <Name>bSpace</Name>
            <IsPublic>false</IsPublic>
            <Domain>bdom</Domain>
            <AccountID>bA</AccountID>
            <GroupID>bG</GroupID>
            <ParentSpaceID>bParent</ParentSpaceID>
            <DefaultLanguage>en</DefaultLanguage>
            <Parameters>CookieBase=x,y=z</Parameters>
            <Tools>
                <Tools>
                    <item>
                        <ToolID>bT0</ToolID>
                        <Name>bTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>7</Order>
                        <Visibility>0</Visibility>
                        <Language>de</Language>
                        <SpaceID>bSP</SpaceID>
                        <IsFooterItem>false</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                    <item>
                        <ToolID>bT1</ToolID>
                        <Name>bTool</Name>
                        <URL>/t?a=1&amp;b=2</URL>
                        <Category>cat</Category>
                        <Order>8</Order>
                        <Visibility>-1</Visibility>
                        <Language>de</Language>
                        <SpaceID>bSP</SpaceID>
                        <IsFooterItem>true</IsFooterItem>
                        <Parameters>k=v</Parameters>
                    </item>
                </Tools>
            </Tools>
        </item>
    </Spaces>
</Record>
)golden",
     R"golden({"Spaces":[{"SpaceID":"aSP","Name":"aSpace","IsPublic":0,"Domain":"adom","AccountID":"aA","GroupID":"aG","ParentSpaceID":"aParent","DefaultLanguage":"en","Parameters":"CookieBase=x,y=z","Tools":{"Tools":[{"ToolID":"aT0","Name":"aTool","URL":"/t?a=1&b=2","Category":"cat","Order":7,"Visibility":0,"Language":"de","SpaceID":"aSP","IsFooterItem":0,"Parameters":"k=v"},{"ToolID":"aT1","Name":"aTool","URL":"/t?a=1&b=2","Category":"cat","Order":8,"Visibility":-1,"Language":"de","SpaceID":"aSP","IsFooterItem":1,"Parameters":"k=v"}]}},{"SpaceID":"bSP","Name":"bSpace","IsPublic":0,"Domain":"bdom","AccountID":"bA","GroupID":"bG","ParentSpaceID":"bParent","DefaultLanguage":"en","Parameters":"CookieBase=x,y=z","Tools":{"Tools":[{"ToolID":"bT0","Name":"bTool","URL":"/t?a=1&b=2","Category":"cat","Order":7,"Visibility":0,"Language":"de","SpaceID":"bSP","IsFooterItem":0,"Parameters":"k=v"},{"ToolID":"bT1","Name":"bTool","URL":"/t?a=1&b=2","Category":"cat","Order":8,"Visibility":-1,"Language":"de","SpaceID":"bSP","IsFooterItem":1,"Parameters":"k=v"}]}}]})golden"},
    {"ISCreateResult", ISCreateResult,
     R"golden(<Record>
    <Success>true</Success>
    <Message>made</Message>
    <Id>ID-7</Id>
</Record>
)golden",
     R"golden(<Record>
    <Success>true</Success>
    <Message>made</Message>
    <Id>ID-7</Id>
</Record>
)golden",
     R"golden({"Success":1,"Message":"made","Id":"ID-7"})golden"},
    {"ISQueryUsersResult", ISQueryUsersResult,
     R"golden(<Record>
    <Success>false</Success>
    <Message>none found</Message>
    <UserAccounts>
        <Users>
            <item>
                <SessionID>qS</SessionID>
                <UserID>qU</UserID>
                <AccountID>qA</AccountID>
                <Username>quser</Username>
                <Domain>qdom</Domain>
                <Password>qpw</Password>
                <FirstName>qFirst</FirstName>
                <LastName>qLast</LastName>
                <FullName>qFull Name</FullName>
                <Organisation>qOrg</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>qa@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>qPName0</Name>
                            <Value>qPValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>qPName1</Name>
                            <Value>qPValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>qGName0</Name>
                                    <Value>qGValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>qHName0</Name>
                                    <Value>qHValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>qHName1</Name>
                                    <Value>qHValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
        </Users>
    </UserAccounts>
</Record>
)golden",
     R"golden(<Record>
    <Success>false</Success>
    <Message>none found</Message>
    <UserAccounts>
        <Users>
            <item>
                <SessionID>qS</SessionID>
                <UserID>qU</UserID>
                <AccountID>qA</AccountID>
                <Username>quser</Username>
                <Domain>qdom</Domain>
                <Password>qpw</Password>
                <FirstName>qFirst</FirstName>
                <LastName>qLast</LastName>
                <FullName>qFull Name</FullName>
                <Organisation>qOrg</Organisation>
                <PrimaryAdministrator>true</PrimaryAdministrator>
                <Email>qa@example.org</Email>
                <PasswordExpired>true</PasswordExpired>
                <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                <Parameters>
                    <Records>
                        <item>
                            <Name>qPName0</Name>
                            <Value>qPValue &lt;&amp;&gt; 0</Value>
                        </item>
                        <item>
                            <Name>qPName1</Name>
                            <Value>qPValue &lt;&amp;&gt; 1</Value>
                        </item>
                    </Records>
                </Parameters>
                <Groups>
                    <Records>
                        <item>
                            <Records>
                                <item>
                                    <Name>qGName0</Name>
                                    <Value>qGValue &lt;&amp;&gt; 0</Value>
                                </item>
                            </Records>
                        </item>
                        <item>
                            <Records>
                                <item>
                                    <Name>qHName0</Name>
                                    <Value>qHValue &lt;&amp;&gt; 0</Value>
                                </item>
                                <item>
                                    <Name>qHName1</Name>
                                    <Value>qHValue &lt;&amp;&gt; 1</Value>
                                </item>
                            </Records>
                        </item>
                    </Records>
                </Groups>
            </item>
        </Users>
    </UserAccounts>
</Record>
)golden",
     R"golden({"Success":0,"Message":"none found","UserAccounts":{"Users":[{"SessionID":"qS","UserID":"qU","AccountID":"qA","Username":"quser","Domain":"qdom","Password":"qpw","FirstName":"qFirst","LastName":"qLast","FullName":"qFull Name","Organisation":"qOrg","PrimaryAdministrator":1,"Email":"qa@example.org","PasswordExpired":1,"LastLoginDate":"2024-05-06T07:08:09.250Z","LastModifiedDate":"2025-01-02T03:04:05.000Z","Parameters":{"Records":[{"Name":"qPName0","Value":"qPValue <&> 0"},{"Name":"qPName1","Value":"qPValue <&> 1"}]},"Groups":{"Records":[{"Records":[{"Name":"qGName0","Value":"qGValue <&> 0"}]},{"Records":[{"Name":"qHName0","Value":"qHValue <&> 0"},{"Name":"qHName1","Value":"qHValue <&> 1"}]}]}}]}})golden"},
    {"IDSCreateUser", IDSCreateUser,
     R"golden(<Record>
    <UserId>cU</UserId>
    <AccountId>cA</AccountId>
    <UserName>cname</UserName>
    <Domain>cdom</Domain>
    <FirstName>cF</FirstName>
    <LastName>cL</LastName>
    <FullName>cF L</FullName>
    <Email>ce@example.org</Email>
    <Organisation>cOrg</Organisation>
    <PrimaryAdministrator>true</PrimaryAdministrator>
    <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
    <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
    <Parameters>
        <Records>
            <item>
                <Name>cLang</Name>
                <Value>en</Value>
            </item>
        </Records>
    </Parameters>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>cGN0</Name>
                        <Value>cGV0</Value>
                    </item>
                    <item>
                        <Name>cGN1</Name>
                        <Value>cGV1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
    <Password>secret</Password>
</Record>
)golden",
     R"golden(<Record>
    <UserId xsi:type="xsd:string">cU</UserId>
    <AccountId xsi:type="xsd:string">cA</AccountId>
    <UserName xsi:type="xsd:string">cname</UserName>
    <Domain xsi:type="xsd:string">cdom</Domain>
    <FirstName xsi:type="xsd:string">cF</FirstName>
    <LastName xsi:type="xsd:string">cL</LastName>
    <FullName xsi:type="xsd:string">cF L</FullName>
    <Email xsi:type="xsd:string">ce@example.org</Email>
    <Organisation xsi:type="xsd:string">cOrg</Organisation>
    <PrimaryAdministrator xsi:type="xsd:boolean">true</PrimaryAdministrator>
    <LastLoginDate xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</LastLoginDate>
    <LastModifiedDate xsi:type="xsd:dateTime">2025-01-02T03:04:05.000Z</LastModifiedDate>
    <Parameters xsi:type="IDS_Parameters">
        <Records>
            <item>
                <Name xsi:type="xsd:string">cLang</Name>
                <Value xsi:type="xsd:string">en</Value>
            </item>
        </Records>
    </Parameters>
    <Groups xsi:type="IDS_Assets">
        <Records>
            <item>
                <Records>
                    <item>
                        <Name xsi:type="xsd:string">cGN0</Name>
                        <Value xsi:type="xsd:string">cGV0</Value>
                    </item>
                    <item>
                        <Name xsi:type="xsd:string">cGN1</Name>
                        <Value xsi:type="xsd:string">cGV1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
    <Password xsi:type="xsd:string">secret</Password>
</Record>
)golden",
     nullptr},
    {"IDSLoginResult", IDSLoginResult,
     R"golden(<Record>
    <SessionId>SID</SessionId>
    <User>
        <UserId>lU</UserId>
        <AccountId>lA</AccountId>
        <UserName>lname</UserName>
        <Domain>ldom</Domain>
        <FirstName>lF</FirstName>
        <LastName>lL</LastName>
        <FullName>lF L</FullName>
        <Email>le@example.org</Email>
        <Organisation>lOrg</Organisation>
        <PrimaryAdministrator>true</PrimaryAdministrator>
        <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
        <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
        <Parameters>
            <Records>
                <item>
                    <Name>lLang</Name>
                    <Value>en</Value>
                </item>
            </Records>
        </Parameters>
        <Groups>
            <Records>
                <item>
                    <Records>
                        <item>
                            <Name>lGN0</Name>
                            <Value>lGV0</Value>
                        </item>
                        <item>
                            <Name>lGN1</Name>
                            <Value>lGV1</Value>
                        </item>
                    </Records>
                </item>
            </Records>
        </Groups>
    </User>
    <LastUseDate>2024-05-06T07:08:09.250Z</LastUseDate>
    <PasswordExpired>true</PasswordExpired>
</Record>
)golden",
     R"golden(<Record>
    <SessionId xsi:type="xsd:string">SID</SessionId>
    <User xsi:type="IDS_User">
        <UserId xsi:type="xsd:string">lU</UserId>
        <AccountId xsi:type="xsd:string">lA</AccountId>
        <UserName xsi:type="xsd:string">lname</UserName>
        <Domain xsi:type="xsd:string">ldom</Domain>
        <FirstName xsi:type="xsd:string">lF</FirstName>
        <LastName xsi:type="xsd:string">lL</LastName>
        <FullName xsi:type="xsd:string">lF L</FullName>
        <Email xsi:type="xsd:string">le@example.org</Email>
        <Organisation xsi:type="xsd:string">lOrg</Organisation>
        <PrimaryAdministrator xsi:type="xsd:boolean">true</PrimaryAdministrator>
        <LastLoginDate xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</LastLoginDate>
        <LastModifiedDate xsi:type="xsd:dateTime">2025-01-02T03:04:05.000Z</LastModifiedDate>
        <Parameters xsi:type="IDS_Parameters">
            <Records>
                <item>
                    <Name xsi:type="xsd:string">lLang</Name>
                    <Value xsi:type="xsd:string">en</Value>
                </item>
            </Records>
        </Parameters>
        <Groups xsi:type="IDS_Assets">
            <Records>
                <item>
                    <Records>
                        <item>
                            <Name xsi:type="xsd:string">lGN0</Name>
                            <Value xsi:type="xsd:string">lGV0</Value>
                        </item>
                        <item>
                            <Name xsi:type="xsd:string">lGN1</Name>
                            <Value xsi:type="xsd:string">lGV1</Value>
                        </item>
                    </Records>
                </item>
            </Records>
        </Groups>
    </User>
    <LastUseDate xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</LastUseDate>
    <PasswordExpired xsi:type="xsd:boolean">true</PasswordExpired>
</Record>
)golden",
     nullptr},
    {"IDSSpaces", IDSSpaces,
     R"golden(<Record>
    <Records>
        <item>
            <SpaceID>SP</SpaceID>
            <Name>Space</Name>
            <IsPublic>true</IsPublic>
            <Domain>dom</Domain>
            <AccountID>A</AccountID>
            <GroupID>G</GroupID>
            <ParentSpaceID>P</ParentSpaceID>
            <DefaultLanguage>fr</DefaultLanguage>
            <Parameters>a=b</Parameters>
            <Tools>
                <Records>
                    <item>
                        <ToolID>T</ToolID>
                        <Name>Tool</Name>
                        <URL>/x</URL>
                        <Category>c</Category>
                        <Order>3</Order>
                        <Visibility>-2</Visibility>
                        <Language>en</Language>
                        <SpaceID>SP</SpaceID>
                        <IsFooterItem>true</IsFooterItem>
                        <Parameters>p</Parameters>
                    </item>
                </Records>
            </Tools>
        </item>
    </Records>
</Record>
)golden",
     R"golden(<Record>
    <Records>
        <item>
            <SpaceID xsi:type="xsd:string">SP</SpaceID>
            <Name xsi:type="xsd:string">Space</Name>
            <IsPublic xsi:type="xsd:boolean">true</IsPublic>
            <Domain xsi:type="xsd:string">dom</Domain>
            <AccountID xsi:type="xsd:string">A</AccountID>
            <GroupID xsi:type="xsd:string">G</GroupID>
            <ParentSpaceID xsi:type="xsd:string">P</ParentSpaceID>
            <DefaultLanguage xsi:type="xsd:string">fr</DefaultLanguage>
            <Parameters xsi:type="xsd:string">a=b</Parameters>
            <Tools xsi:type="IDS_Tools">
                <Records>
                    <item>
                        <ToolID xsi:type="xsd:string">T</ToolID>
                        <Name xsi:type="xsd:string">Tool</Name>
                        <URL xsi:type="xsd:string">/x</URL>
                        <Category xsi:type="xsd:string">c</Category>
                        <Order xsi:type="xsd:int">3</Order>
                        <Visibility xsi:type="xsd:int">-2</Visibility>
                        <Language xsi:type="xsd:string">en</Language>
                        <SpaceID xsi:type="xsd:string">SP</SpaceID>
                        <IsFooterItem xsi:type="xsd:boolean">true</IsFooterItem>
                        <Parameters xsi:type="xsd:string">p</Parameters>
                    </item>
                </Records>
            </Tools>
        </item>
    </Records>
</Record>
)golden",
     nullptr},
    {"IDSUserFilter", IDSUserFilter,
     R"golden(<Record>
    <UserName>n</UserName>
    <FullName>f</FullName>
    <EMail>e</EMail>
    <Organisation>o</Organisation>
    <AccountId>a</AccountId>
    <Exact>true</Exact>
    <UserIds>
        <item>U1</item>
        <item>U2</item>
    </UserIds>
    <Modified>2024-05-06T07:08:09.250Z</Modified>
    <GetExtraData>true</GetExtraData>
</Record>
)golden",
     R"golden(<Record>
    <UserName xsi:type="xsd:string">n</UserName>
    <FullName xsi:type="xsd:string">f</FullName>
    <EMail xsi:type="xsd:string">e</EMail>
    <Organisation xsi:type="xsd:string">o</Organisation>
    <AccountId xsi:type="xsd:string">a</AccountId>
    <Exact xsi:type="xsd:boolean">true</Exact>
    <UserIds>
        <item>U1</item>
        <item>U2</item>
    </UserIds>
    <Modified xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</Modified>
    <GetExtraData xsi:type="xsd:boolean">true</GetExtraData>
</Record>
)golden",
     nullptr},
    {"IDSAccountFilter", IDSAccountFilter,
     R"golden(<Record>
    <AccountIds>
        <item>A1</item>
    </AccountIds>
    <Modified>2025-01-02T03:04:05.000Z</Modified>
    <GetExtraData>false</GetExtraData>
</Record>
)golden",
     R"golden(<Record>
    <AccountIds>
        <item>A1</item>
    </AccountIds>
    <Modified xsi:type="xsd:dateTime">2025-01-02T03:04:05.000Z</Modified>
    <GetExtraData xsi:type="xsd:boolean">false</GetExtraData>
</Record>
)golden",
     nullptr},
    {"IDSGroupFilter", IDSGroupFilter,
     R"golden(<Record>
    <GroupIds>
        <item>G1</item>
        <item>G2</item>
    </GroupIds>
    <OrganisationGUID>OG</OrganisationGUID>
    <Modified>2024-05-06T07:08:09.250Z</Modified>
</Record>
)golden",
     R"golden(<Record>
    <GroupIds>
        <item>G1</item>
        <item>G2</item>
    </GroupIds>
    <OrganisationGUID xsi:type="xsd:string">OG</OrganisationGUID>
    <Modified xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</Modified>
</Record>
)golden",
     nullptr},
    {"IDSGroupMembershipFilter", IDSGroupMembershipFilter,
     R"golden(<Record />
)golden",
     R"golden(<Record />
)golden",
     nullptr},
    {"IDSQueryUsers", IDSQueryUsers,
     R"golden(<Record>
    <Done>true</Done>
    <RecordLocator>7</RecordLocator>
    <Records>
        <item>
            <UserId>qU</UserId>
            <AccountId>qA</AccountId>
            <UserName>qname</UserName>
            <Domain>qdom</Domain>
            <FirstName>qF</FirstName>
            <LastName>qL</LastName>
            <FullName>qF L</FullName>
            <Email>qe@example.org</Email>
            <Organisation>qOrg</Organisation>
            <PrimaryAdministrator>true</PrimaryAdministrator>
            <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
            <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
            <Parameters>
                <Records>
                    <item>
                        <Name>qLang</Name>
                        <Value>en</Value>
                    </item>
                </Records>
            </Parameters>
            <Groups>
                <Records>
                    <item>
                        <Records>
                            <item>
                                <Name>qGN0</Name>
                                <Value>qGV0</Value>
                            </item>
                            <item>
                                <Name>qGN1</Name>
                                <Value>qGV1</Value>
                            </item>
                        </Records>
                    </item>
                </Records>
            </Groups>
        </item>
    </Records>
</Record>
)golden",
     R"golden(<Record>
    <Done xsi:type="xsd:boolean">true</Done>
    <RecordLocator xsi:type="xsd:string">7</RecordLocator>
    <Records>
        <item>
            <UserId xsi:type="xsd:string">qU</UserId>
            <AccountId xsi:type="xsd:string">qA</AccountId>
            <UserName xsi:type="xsd:string">qname</UserName>
            <Domain xsi:type="xsd:string">qdom</Domain>
            <FirstName xsi:type="xsd:string">qF</FirstName>
            <LastName xsi:type="xsd:string">qL</LastName>
            <FullName xsi:type="xsd:string">qF L</FullName>
            <Email xsi:type="xsd:string">qe@example.org</Email>
            <Organisation xsi:type="xsd:string">qOrg</Organisation>
            <PrimaryAdministrator xsi:type="xsd:boolean">true</PrimaryAdministrator>
            <LastLoginDate xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</LastLoginDate>
            <LastModifiedDate xsi:type="xsd:dateTime">2025-01-02T03:04:05.000Z</LastModifiedDate>
            <Parameters xsi:type="IDS_Parameters">
                <Records>
                    <item>
                        <Name xsi:type="xsd:string">qLang</Name>
                        <Value xsi:type="xsd:string">en</Value>
                    </item>
                </Records>
            </Parameters>
            <Groups xsi:type="IDS_Assets">
                <Records>
                    <item>
                        <Records>
                            <item>
                                <Name xsi:type="xsd:string">qGN0</Name>
                                <Value xsi:type="xsd:string">qGV0</Value>
                            </item>
                            <item>
                                <Name xsi:type="xsd:string">qGN1</Name>
                                <Value xsi:type="xsd:string">qGV1</Value>
                            </item>
                        </Records>
                    </item>
                </Records>
            </Groups>
        </item>
    </Records>
</Record>
)golden",
     nullptr},
    {"IDSQueryAccounts", IDSQueryAccounts,
     R"golden(<Record>
    <Done>false</Done>
    <RecordLocator>3</RecordLocator>
    <Records>
        <item>
            <AccountId>xA</AccountId>
            <AccountName>xAcme</AccountName>
            <Site>xsite</Site>
            <Parameters>
                <Records>
                    <item>
                        <Name />
                        <Value />
                    </item>
                </Records>
            </Parameters>
            <Groups>
                <Records>
                    <item>
                        <Records>
                            <item>
                                <Name>xAGN0</Name>
                                <Value>xAGV0</Value>
                            </item>
                        </Records>
                    </item>
                </Records>
            </Groups>
            <Users>
                <Records>
                    <item>
                        <UserId>xuU</UserId>
                        <AccountId>xuA</AccountId>
                        <UserName>xuname</UserName>
                        <Domain>xudom</Domain>
                        <FirstName>xuF</FirstName>
                        <LastName>xuL</LastName>
                        <FullName>xuF L</FullName>
                        <Email>xue@example.org</Email>
                        <Organisation>xuOrg</Organisation>
                        <PrimaryAdministrator>true</PrimaryAdministrator>
                        <LastLoginDate>2024-05-06T07:08:09.250Z</LastLoginDate>
                        <LastModifiedDate>2025-01-02T03:04:05.000Z</LastModifiedDate>
                        <Parameters>
                            <Records>
                                <item>
                                    <Name>xuLang</Name>
                                    <Value>en</Value>
                                </item>
                            </Records>
                        </Parameters>
                        <Groups>
                            <Records>
                                <item>
                                    <Records>
                                        <item>
                                            <Name>xuGN0</Name>
                                            <Value>xuGV0</Value>
                                        </item>
                                        <item>
                                            <Name>xuGN1</Name>
                                            <Value>xuGV1</Value>
                                        </item>
                                    </Records>
                                </item>
                            </Records>
                        </Groups>
                    </item>
                </Records>
            </Users>
        </item>
    </Records>
</Record>
)golden",
     R"golden(<Record>
    <Done xsi:type="xsd:boolean">false</Done>
    <RecordLocator xsi:type="xsd:string">3</RecordLocator>
    <Records>
        <item>
            <AccountId xsi:type="xsd:string">xA</AccountId>
            <AccountName xsi:type="xsd:string">xAcme</AccountName>
            <Site xsi:type="xsd:string">xsite</Site>
            <Parameters xsi:type="IDS_Parameters">
                <Records>
                    <item>
                        <Name xsi:type="xsd:string" />
                        <Value xsi:type="xsd:string" />
                    </item>
                </Records>
            </Parameters>
            <Groups xsi:type="IDS_Assets">
                <Records>
                    <item>
                        <Records>
                            <item>
                                <Name xsi:type="xsd:string">xAGN0</Name>
                                <Value xsi:type="xsd:string">xAGV0</Value>
                            </item>
                        </Records>
                    </item>
                </Records>
            </Groups>
            <Users xsi:type="IDS_Users">
                <Records>
                    <item>
                        <UserId xsi:type="xsd:string">xuU</UserId>
                        <AccountId xsi:type="xsd:string">xuA</AccountId>
                        <UserName xsi:type="xsd:string">xuname</UserName>
                        <Domain xsi:type="xsd:string">xudom</Domain>
                        <FirstName xsi:type="xsd:string">xuF</FirstName>
                        <LastName xsi:type="xsd:string">xuL</LastName>
                        <FullName xsi:type="xsd:string">xuF L</FullName>
                        <Email xsi:type="xsd:string">xue@example.org</Email>
                        <Organisation xsi:type="xsd:string">xuOrg</Organisation>
                        <PrimaryAdministrator xsi:type="xsd:boolean">true</PrimaryAdministrator>
                        <LastLoginDate xsi:type="xsd:dateTime">2024-05-06T07:08:09.250Z</LastLoginDate>
                        <LastModifiedDate xsi:type="xsd:dateTime">2025-01-02T03:04:05.000Z</LastModifiedDate>
                        <Parameters xsi:type="IDS_Parameters">
                            <Records>
                                <item>
                                    <Name xsi:type="xsd:string">xuLang</Name>
                                    <Value xsi:type="xsd:string">en</Value>
                                </item>
                            </Records>
                        </Parameters>
                        <Groups xsi:type="IDS_Assets">
                            <Records>
                                <item>
                                    <Records>
                                        <item>
                                            <Name xsi:type="xsd:string">xuGN0</Name>
                                            <Value xsi:type="xsd:string">xuGV0</Value>
                                        </item>
                                        <item>
                                            <Name xsi:type="xsd:string">xuGN1</Name>
                                            <Value xsi:type="xsd:string">xuGV1</Value>
                                        </item>
                                    </Records>
                                </item>
                            </Records>
                        </Groups>
                    </item>
                </Records>
            </Users>
        </item>
    </Records>
</Record>
)golden",
     nullptr},
    {"IDSQueryAppInstances", IDSQueryAppInstances,
     R"golden(<Record>
    <Done>true</Done>
    <RecordLocator>1</RecordLocator>
    <Records>
        <item>
            <InstanceID>I</InstanceID>
            <InstanceName>Inst</InstanceName>
            <URL>/i</URL>
            <Descriptions>d</Descriptions>
            <Parameters>p</Parameters>
        </item>
    </Records>
</Record>
)golden",
     R"golden(<Record>
    <Done xsi:type="xsd:boolean">true</Done>
    <RecordLocator xsi:type="xsd:string">1</RecordLocator>
    <Records>
        <item>
            <InstanceID xsi:type="xsd:string">I</InstanceID>
            <InstanceName xsi:type="xsd:string">Inst</InstanceName>
            <URL xsi:type="xsd:string">/i</URL>
            <Descriptions xsi:type="xsd:string">d</Descriptions>
            <Parameters xsi:type="xsd:string">p</Parameters>
        </item>
    </Records>
</Record>
)golden",
     nullptr},
    {"IDSQueryGroups", IDSQueryGroups,
     R"golden(<Record>
    <Done>true</Done>
    <RecordLocator>2</RecordLocator>
    <Groups>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>QGN0</Name>
                        <Value>QGV0</Value>
                    </item>
                    <item>
                        <Name>QGN1</Name>
                        <Value>QGV1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
</Record>
)golden",
     R"golden(<Record>
    <Done xsi:type="xsd:boolean">true</Done>
    <RecordLocator xsi:type="xsd:string">2</RecordLocator>
    <Groups xsi:type="IDS_Assets">
        <Records>
            <item>
                <Records>
                    <item>
                        <Name xsi:type="xsd:string">QGN0</Name>
                        <Value xsi:type="xsd:string">QGV0</Value>
                    </item>
                    <item>
                        <Name xsi:type="xsd:string">QGN1</Name>
                        <Value xsi:type="xsd:string">QGV1</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </Groups>
</Record>
)golden",
     nullptr},
    {"IDSQueryGroupMemberships", IDSQueryGroupMemberships,
     R"golden(<Record>
    <Done>false</Done>
    <RecordLocator>9</RecordLocator>
    <GroupMemberships>
        <Records>
            <item>
                <Records>
                    <item>
                        <Name>QMN0</Name>
                        <Value>QMV0</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </GroupMemberships>
</Record>
)golden",
     R"golden(<Record>
    <Done xsi:type="xsd:boolean">false</Done>
    <RecordLocator xsi:type="xsd:string">9</RecordLocator>
    <GroupMemberships xsi:type="IDS_Assets">
        <Records>
            <item>
                <Records>
                    <item>
                        <Name xsi:type="xsd:string">QMN0</Name>
                        <Value xsi:type="xsd:string">QMV0</Value>
                    </item>
                </Records>
            </item>
        </Records>
    </GroupMemberships>
</Record>
)golden",
     nullptr},
    {"QueueMessage", QueueMessage,
     R"golden(<Record>
    <ID>E1</ID>
    <QueueID>L1</QueueID>
    <Channel>News</Channel>
    <ChannelID>C1</ChannelID>
    <Content>&lt;payload a="1"&gt;&amp;amp;&lt;/payload&gt;</Content>
    <SentTime>2024-05-06T07:08:09.250Z</SentTime>
    <DelayTime>30</DelayTime>
</Record>
)golden",
     R"golden(<Record>
    <ID>E1</ID>
    <QueueID>L1</QueueID>
    <Channel>News</Channel>
    <ChannelID>C1</ChannelID>
    <Content>&lt;payload a="1"&gt;&amp;amp;&lt;/payload&gt;</Content>
    <SentTime>2024-05-06T07:08:09.250Z</SentTime>
    <DelayTime>30</DelayTime>
</Record>
)golden",
     R"golden({"ID":"E1","QueueID":"L1","Channel":"News","ChannelID":"C1","Content":"<payload a=\"1\">&amp;</payload>","SentTime":"2024-05-06T07:08:09.250Z","DelayTime":30})golden"},
    {"SettingsResponse", SettingsResponse,
     R"golden(<Record>
    <ErrorMessage>none</ErrorMessage>
    <Success>true</Success>
    <InstanceId>INST</InstanceId>
    <Tags>
        <Tag>
            <Name>a</Name>
            <Value>a-value</Value>
        </Tag>
        <Tag>
            <Name>b</Name>
            <Value>b-value</Value>
        </Tag>
    </Tags>
</Record>
)golden",
     R"golden(<Record>
    <ErrorMessage xsi:type="xsd:string">none</ErrorMessage>
    <Success xsi:type="xsd:boolean">true</Success>
    <InstanceId xsi:type="xsd:string">INST</InstanceId>
    <Tags xsi:type="ArrayOfTag">
        <Tag xsi:type="Tag">
            <Name xsi:type="xsd:string">a</Name>
            <Value xsi:type="xsd:string">a-value</Value>
        </Tag>
        <Tag xsi:type="Tag">
            <Name xsi:type="xsd:string">b</Name>
            <Value xsi:type="xsd:string">b-value</Value>
        </Tag>
    </Tags>
</Record>
)golden",
     R"golden({"ErrorMessage":"none","Success":1,"InstanceId":"INST","Tags":{"Tag":[{"Name":"a","Value":"a-value"},{"Name":"b","Value":"b-value"}]}})golden"},
};

// Carries no state of its own; it ties the rows of kWireCases to the two tests below. Each row
// runs through both as a separate test, so one broken record does not hide the result of another.
class RecordWireFormsTest : public ::testing::TestWithParam<TWireCase> {};

// Compares what a filled record writes with the stored text, character by character. The checks
// are EXPECT and not ASSERT, so a record whose plain XML differs still has its encoded XML and its
// JSON compared in the same run. The expected text comes from the table and not from the code
// under test, which is what lets it catch a change made to the writer and the reader together.
TEST_P(RecordWireFormsTest, WritesTheCapturedText) {
  const TWireCase& c = GetParam();
  TOwned<TSerializable> record = c.Make();
  // The line breaks inside the raw literals are single line feeds, so the expected XML goes
  // through WithCRLF before it is compared. The read-back test does the same with its input and
  // its result, and a new XML comparison has to follow suit.
  EXPECT_EQ(XMLOf(*record, false), WithCRLF(c.XML));
  EXPECT_EQ(XMLOf(*record, true), WithCRLF(c.EncodedXML));
  // A null pointer marks the records without a JSON form. The check has to come first, because
  // comparing a std::string with a null C string is undefined behaviour.
  if (c.JSON != nullptr) {
    // The JSON is one line without breaks, so it is compared as it stands, without WithCRLF. The
    // order of the keys matters too, since this compares text and not parsed values.
    EXPECT_EQ(JSONOf(*record), c.JSON);
  }
}

// Starts from the stored text and not from freshly written output, so the reader is tested on the
// fixed form even when the writer has changed. Loading into a new instance and writing it again
// shows whether every value arrived: a member the reader skips keeps the value it has in a new
// record, and the text then differs wherever that is not the stored one.
TEST_P(RecordWireFormsTest, ReadsBackWhatItWrote) {
  const TWireCase& c = GetParam();
  // This record is needed only for its class. The test knows it as TSerializable, and ClassType()
  // supplies the actual type, so one test body serves all the rows. Its values are not compared
  // here.
  TOwned<TSerializable> record = c.Make();

  TOwned<TXMLElement> xml = New<TXMLElement>();
  xml->SetValue(WithCRLF(c.XML));
  // Creates an empty record of the same class. Reading into the filled one would prove nothing,
  // because a value the reader missed would still be there from the builder.
  TOwned<TSerializable> from_xml = record->ClassType().Create();
  from_xml->DeSerialize(*xml);
  // Only the plain form is compared. Since the input was the same text, reading followed by
  // writing has to change nothing: for a parameter value, &lt;&amp;&gt; is read as <&> and written
  // as &lt;&amp;&gt; again.
  EXPECT_EQ(XMLOf(*from_xml, false), WithCRLF(c.XML));

  if (c.JSON != nullptr) {
    // The parsed tree is kept in a variable, so it lives until the end of the block and the object
    // taken from it stays valid while the record reads it.
    auto parsed = ParseJSON(c.JSON);
    // A second new instance, separate from the one read from XML. If the first were reused, a
    // member the JSON reader misses would still have its value from the XML and the comparison
    // would pass.
    TOwned<TSerializable> from_json = record->ClassType().Create();
    from_json->DeSerializeJSON(parsed->AsObject());
    EXPECT_EQ(JSONOf(*from_json), c.JSON);
  }
}

// Without this the two parameterised tests would have no rows to run on. The lambda replaces
// GoogleTest's running numbers with the row's name, giving names such as
// Records/RecordWireFormsTest.ReadsBackWhatItWrote/ISSpaces, which stay the same when rows are
// added or moved and can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Records, RecordWireFormsTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// CopyTo and Clone copy every field deeply: the copy writes the same text.
TEST(RecordCopyTest, CopiesWriteTheSameText) {
  // Held as the base type because that is what the builder returns. The cast on the next line is a
  // static_cast without a check at run time, so it is right only as long as ISUserAccount really
  // makes a TISUserAccount; the other two casts in this test depend on their builders in the same
  // way.
  TOwned<TSerializable> user = ISUserAccount();
  TOwned<TISUserAccount> user_copy = static_cast<TISUserAccount&>(*user).Clone();
  // Compares the two records with each other and not with the stored text, so this test stays
  // valid when the captured form changes. JSON covers the whole account in one comparison,
  // including both groups and their pairs; a member missing from the JSON form would not be
  // covered.
  EXPECT_EQ(JSONOf(*user_copy), JSONOf(*user));

  TOwned<TSerializable> spaces = ISSpaces();
  // Here the clone has to carry two levels of lists, the spaces and the tools in each of them, in
  // the same order.
  TOwned<TISSpaces> spaces_copy = static_cast<TISSpaces&>(*spaces).Clone();
  EXPECT_EQ(JSONOf(*spaces_copy), JSONOf(*spaces));

  // An organisation's copy keeps the target's session id.
  TOwned<TSerializable> org = ISOrgAccount();
  // The organisation is copied with CopyTo into a record made beforehand, not with Clone, because
  // the rule being tested is about what the target already holds.
  TOwned<TISOrgAccount> org_copy = New<TISOrgAccount>();
  // Must be set before the copy and must differ from the source's "OS". With equal values the
  // check below could not tell a kept id from a copied one.
  org_copy->SessionID = "kept";
  static_cast<TISOrgAccount&>(*org).CopyTo(*org_copy);
  EXPECT_EQ(org_copy->SessionID, "kept");
  // Gives the copy the source's id by hand, which removes the one difference that is allowed.
  // After that the two JSON texts can be compared whole, and any other member that was not copied
  // still makes them differ.
  org_copy->SessionID = "OS";
  // The session ids of the nested users are part of this text, u1S and u2S, so they have to be
  // copied. Keeping the target's id applies to the organisation's own member and does not extend
  // to the accounts inside it.
  EXPECT_EQ(JSONOf(*org_copy), JSONOf(*org));
}

}  // namespace
}  // namespace qoro
