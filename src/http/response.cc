/*
 * Keeps a response's header fields as an ordered list with case-insensitive lookup, and its body
 * as either a string in memory or a shared file descriptor plus pieces. Setting one kind of body
 * clears the other, and BodyLength counts whichever kind is set, telling them apart by whether a
 * file is present. Error and Redirect are built on Set, Del and SetBody, so they replace any body
 * and same-named fields set earlier.
 */
#include "http/response.h"

#include <algorithm>

namespace lanternwick::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

void Response::Set(std::string_view name, std::string_view value) {
  // The first field of the name keeps its place; later ones go.
  auto first = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return equalFold(h.name, name); });
  if (first == headers.end()) return Add(name, value);
  first->value = std::string(value);
  headers.erase(std::remove_if(first + 1, headers.end(), [&](const Header& h) { return equalFold(h.name, name); }),
                headers.end());
}

void Response::Add(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
}

void Response::SetBody(std::string b) {
  body = std::move(b);
  file.reset();
  pieces.clear();
}

void Response::SetFileBody(std::shared_ptr<platform::UniqueFd> f, std::vector<BodyPiece> p) {
  body.clear();
  file = std::move(f);
  pieces = std::move(p);
}

std::uint64_t Response::BodyLength() const {
  // With no file the in-memory string is the body, and pieces are not counted.
  if (!file) return body.size();
  std::uint64_t n = 0;
  // Text pieces count their bytes and file pieces their length, so a multipart body's length
  // includes its part headers and trailer.
  for (const auto& p : pieces) n += p.fromFile ? p.length : p.text.size();
  return n;
}

void Response::Error(int s, std::string_view message) {
  // Content-Length is removed so a value set for an earlier body does not stay next to the error
  // text.
  Del("Content-Length");
  Set("Content-Type", "text/plain; charset=utf-8");
  Set("X-Content-Type-Options", "nosniff");
  status = s;
  std::string text(message);
  text += '\n';
  SetBody(std::move(text));
}

void Response::Redirect(int s, std::string_view location) {
  Set("Location", location);
  status = s;
  SetBody({});
}

Result<> Response::SetCookie(const http::SetCookie& cookie) {
  auto line = FormatSetCookie(cookie);
  if (!line) return line.error();
  Add("Set-Cookie", *line);
  return {};
}

std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // An unknown code gets an empty reason phrase rather than a failure.
    default: return "";
  }
}

}  // namespace lanternwick::http
