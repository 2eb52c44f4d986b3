"""Header names, the framework's fingerprint values and media types, then
helpers that build response headers."""

from typing import Dict, Final, Optional

ACCEPT: Final = "Accept"
ACCEPT_ENCODING: Final = "Accept-Encoding"
ACCEPT_LANGUAGE: Final = "Accept-Language"
AUTHORIZATION: Final = "Authorization"
CACHE_CONTROL: Final = "Cache-Control"
CONNECTION: Final = "Connection"
CONTENT_DISPOSITION: Final = "Content-Disposition"
CONTENT_ENCODING: Final = "Content-Encoding"
CONTENT_LENGTH: Final = "Content-Length"
CONTENT_RANGE: Final = "Content-Range"
CONTENT_TYPE: Final = "Content-Type"
COOKIE: Final = "Cookie"
DATE: Final = "Date"
ETAG: Final = "ETag"
EXPECT: Final = "Expect"
EXPIRES: Final = "Expires"
HOST: Final = "Host"
IF_MATCH: Final = "If-Match"
IF_MODIFIED_SINCE: Final = "If-Modified-Since"
IF_NONE_MATCH: Final = "If-None-Match"
IF_RANGE: Final = "If-Range"
IF_UNMODIFIED_SINCE: Final = "If-Unmodified-Since"
LAST_MODIFIED: Final = "Last-Modified"
LOCATION: Final = "Location"
ORIGIN: Final = "Origin"
PRAGMA: Final = "Pragma"
RANGE: Final = "Range"
REFERER: Final = "Referer"
RETRY_AFTER: Final = "Retry-After"
SERVER: Final = "Server"
SET_COOKIE: Final = "Set-Cookie"
TE: Final = "TE"
TRAILER: Final = "Trailer"
TRANSFER_ENCODING: Final = "Transfer-Encoding"
UPGRADE: Final = "Upgrade"
USER_AGENT: Final = "User-Agent"
VARY: Final = "Vary"
VIA: Final = "Via"
WARNING: Final = "Warning"
WWW_AUTHENTICATE: Final = "WWW-Authenticate"
X_CONTENT_TYPE_OPTIONS: Final = "X-Content-Type-Options"
X_FRAME_OPTIONS: Final = "X-Frame-Options"
X_REQUESTED_WITH: Final = "X-Requested-With"
X_FORWARDED_FOR: Final = "X-Forwarded-For"
X_FORWARDED_PROTO: Final = "X-Forwarded-Proto"
X_REAL_IP: Final = "X-Real-IP"
ACCESS_CONTROL_ALLOW_ORIGIN: Final = "Access-Control-Allow-Origin"
ACCESS_CONTROL_ALLOW_METHODS: Final = "Access-Control-Allow-Methods"
ACCESS_CONTROL_ALLOW_HEADERS: Final = "Access-Control-Allow-Headers"
ACCESS_CONTROL_ALLOW_CREDENTIALS: Final = "Access-Control-Allow-Credentials"
ACCESS_CONTROL_EXPOSE_HEADERS: Final = "Access-Control-Expose-Headers"
ACCESS_CONTROL_MAX_AGE: Final = "Access-Control-Max-Age"
ACCESS_CONTROL_REQUEST_METHOD: Final = "Access-Control-Request-Method"
ACCESS_CONTROL_REQUEST_HEADERS: Final = "Access-Control-Request-Headers"
X_POWERED_BY: Final = "X-Powered-By"
X_FRAMEWORK: Final = "X-Framework"
X_OMBREL_VERSION: Final = "X-Ombrel-Version"
FRAMEWORK_POWERED_BY: Final = "Ombrel Framework"
FRAMEWORK_ID: Final = "Ombrel"
APPLICATION_JSON: Final = "application/json"
APPLICATION_JSON_UTF8: Final = "application/json; charset=utf-8"
APPLICATION_OCTET_STREAM: Final = "application/octet-stream"
APPLICATION_PDF: Final = "application/pdf"
APPLICATION_XML: Final = "application/xml"
APPLICATION_FORM_URLENCODED: Final = "application/x-www-form-urlencoded"
MULTIPART_FORM_DATA: Final = "multipart/form-data"
TEXT_PLAIN: Final = "text/plain"
TEXT_PLAIN_UTF8: Final = "text/plain; charset=utf-8"
TEXT_HTML: Final = "text/html"
TEXT_HTML_UTF8: Final = "text/html; charset=utf-8"
TEXT_CSS: Final = "text/css"
TEXT_CSV: Final = "text/csv"
TEXT_JAVASCRIPT: Final = "text/javascript"
IMAGE_PNG: Final = "image/png"
IMAGE_JPEG: Final = "image/jpeg"
IMAGE_GIF: Final = "image/gif"
IMAGE_WEBP: Final = "image/webp"
IMAGE_SVG: Final = "image/svg+xml"

def attachment(filename: str) -> Dict[str, str]: ...
def inline(filename: Optional[str] = None) -> Dict[str, str]: ...
def content_type(media_type: str, charset: Optional[str] = None) -> Dict[str, str]: ...
def location(url: str) -> Dict[str, str]: ...
def cache_control(value: str) -> Dict[str, str]: ...
def download(filename: str, media_type: Optional[str] = None) -> Dict[str, str]: ...

__all__ = [
    "ACCEPT",
    "ACCEPT_ENCODING",
    "ACCEPT_LANGUAGE",
    "AUTHORIZATION",
    "CACHE_CONTROL",
    "CONNECTION",
    "CONTENT_DISPOSITION",
    "CONTENT_ENCODING",
    "CONTENT_LENGTH",
    "CONTENT_RANGE",
    "CONTENT_TYPE",
    "COOKIE",
    "DATE",
    "ETAG",
    "EXPECT",
    "EXPIRES",
    "HOST",
    "IF_MATCH",
    "IF_MODIFIED_SINCE",
    "IF_NONE_MATCH",
    "IF_RANGE",
    "IF_UNMODIFIED_SINCE",
    "LAST_MODIFIED",
    "LOCATION",
    "ORIGIN",
    "PRAGMA",
    "RANGE",
    "REFERER",
    "RETRY_AFTER",
    "SERVER",
    "SET_COOKIE",
    "TE",
    "TRAILER",
    "TRANSFER_ENCODING",
    "UPGRADE",
    "USER_AGENT",
    "VARY",
    "VIA",
    "WARNING",
    "WWW_AUTHENTICATE",
    "X_CONTENT_TYPE_OPTIONS",
    "X_FRAME_OPTIONS",
    "X_REQUESTED_WITH",
    "X_FORWARDED_FOR",
    "X_FORWARDED_PROTO",
    "X_REAL_IP",
    "ACCESS_CONTROL_ALLOW_ORIGIN",
    "ACCESS_CONTROL_ALLOW_METHODS",
    "ACCESS_CONTROL_ALLOW_HEADERS",
    "ACCESS_CONTROL_ALLOW_CREDENTIALS",
    "ACCESS_CONTROL_EXPOSE_HEADERS",
    "ACCESS_CONTROL_MAX_AGE",
    "ACCESS_CONTROL_REQUEST_METHOD",
    "ACCESS_CONTROL_REQUEST_HEADERS",
    "X_POWERED_BY",
    "X_FRAMEWORK",
    "X_OMBREL_VERSION",
    "FRAMEWORK_POWERED_BY",
    "FRAMEWORK_ID",
    "APPLICATION_JSON",
    "APPLICATION_JSON_UTF8",
    "APPLICATION_OCTET_STREAM",
    "APPLICATION_PDF",
    "APPLICATION_XML",
    "APPLICATION_FORM_URLENCODED",
    "MULTIPART_FORM_DATA",
    "TEXT_PLAIN",
    "TEXT_PLAIN_UTF8",
    "TEXT_HTML",
    "TEXT_HTML_UTF8",
    "TEXT_CSS",
    "TEXT_CSV",
    "TEXT_JAVASCRIPT",
    "IMAGE_PNG",
    "IMAGE_JPEG",
    "IMAGE_GIF",
    "IMAGE_WEBP",
    "IMAGE_SVG",
    "attachment",
    "inline",
    "content_type",
    "location",
    "cache_control",
    "download",
]
