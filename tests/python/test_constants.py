"""The status and header submodules: constants, values and __all__ orders."""

import pytest

import ombrel_framework
from ombrel_framework._ombrel import header, status

STATUS_NAMES = """
HTTP_100_CONTINUE HTTP_101_SWITCHING_PROTOCOLS HTTP_102_PROCESSING
HTTP_103_EARLY_HINTS HTTP_200_OK HTTP_SUCCESS
HTTP_201_CREATED HTTP_202_ACCEPTED HTTP_203_NON_AUTHORITATIVE_INFORMATION
HTTP_204_NO_CONTENT HTTP_205_RESET_CONTENT HTTP_206_PARTIAL_CONTENT
HTTP_207_MULTI_STATUS HTTP_208_ALREADY_REPORTED HTTP_226_IM_USED
HTTP_300_MULTIPLE_CHOICES HTTP_301_MOVED_PERMANENTLY HTTP_302_FOUND
HTTP_303_SEE_OTHER HTTP_304_NOT_MODIFIED HTTP_305_USE_PROXY
HTTP_306_RESERVED HTTP_307_TEMPORARY_REDIRECT HTTP_308_PERMANENT_REDIRECT
HTTP_400_BAD_REQUEST HTTP_401_UNAUTHORIZED HTTP_402_PAYMENT_REQUIRED
HTTP_403_FORBIDDEN HTTP_404_NOT_FOUND HTTP_405_METHOD_NOT_ALLOWED
HTTP_406_NOT_ACCEPTABLE HTTP_407_PROXY_AUTHENTICATION_REQUIRED HTTP_408_REQUEST_TIMEOUT
HTTP_409_CONFLICT HTTP_410_GONE HTTP_411_LENGTH_REQUIRED
HTTP_412_PRECONDITION_FAILED HTTP_413_REQUEST_ENTITY_TOO_LARGE HTTP_414_REQUEST_URI_TOO_LONG
HTTP_415_UNSUPPORTED_MEDIA_TYPE HTTP_416_REQUESTED_RANGE_NOT_SATISFIABLE HTTP_417_EXPECTATION_FAILED
HTTP_418_IM_A_TEAPOT HTTP_421_MISDIRECTED_REQUEST HTTP_422_UNPROCESSABLE_ENTITY
HTTP_423_LOCKED HTTP_424_FAILED_DEPENDENCY HTTP_425_TOO_EARLY
HTTP_426_UPGRADE_REQUIRED HTTP_428_PRECONDITION_REQUIRED HTTP_429_TOO_MANY_REQUESTS
HTTP_431_REQUEST_HEADER_FIELDS_TOO_LARGE HTTP_451_UNAVAILABLE_FOR_LEGAL_REASONS HTTP_500_INTERNAL_SERVER_ERROR
HTTP_501_NOT_IMPLEMENTED HTTP_502_BAD_GATEWAY HTTP_503_SERVICE_UNAVAILABLE
HTTP_504_GATEWAY_TIMEOUT HTTP_505_HTTP_VERSION_NOT_SUPPORTED HTTP_506_VARIANT_ALSO_NEGOTIATES
HTTP_507_INSUFFICIENT_STORAGE HTTP_508_LOOP_DETECTED HTTP_509_BANDWIDTH_LIMIT_EXCEEDED
HTTP_510_NOT_EXTENDED HTTP_511_NETWORK_AUTHENTICATION_REQUIRED
""".split()

HEADERS = [tuple(line.split("=", 1)) for line in """
ACCEPT=Accept
ACCEPT_ENCODING=Accept-Encoding
ACCEPT_LANGUAGE=Accept-Language
AUTHORIZATION=Authorization
CACHE_CONTROL=Cache-Control
CONNECTION=Connection
CONTENT_DISPOSITION=Content-Disposition
CONTENT_ENCODING=Content-Encoding
CONTENT_LENGTH=Content-Length
CONTENT_RANGE=Content-Range
CONTENT_TYPE=Content-Type
COOKIE=Cookie
DATE=Date
ETAG=ETag
EXPECT=Expect
EXPIRES=Expires
HOST=Host
IF_MATCH=If-Match
IF_MODIFIED_SINCE=If-Modified-Since
IF_NONE_MATCH=If-None-Match
IF_RANGE=If-Range
IF_UNMODIFIED_SINCE=If-Unmodified-Since
LAST_MODIFIED=Last-Modified
LOCATION=Location
ORIGIN=Origin
PRAGMA=Pragma
RANGE=Range
REFERER=Referer
RETRY_AFTER=Retry-After
SERVER=Server
SET_COOKIE=Set-Cookie
TE=TE
TRAILER=Trailer
TRANSFER_ENCODING=Transfer-Encoding
UPGRADE=Upgrade
USER_AGENT=User-Agent
VARY=Vary
VIA=Via
WARNING=Warning
WWW_AUTHENTICATE=WWW-Authenticate
X_CONTENT_TYPE_OPTIONS=X-Content-Type-Options
X_FRAME_OPTIONS=X-Frame-Options
X_REQUESTED_WITH=X-Requested-With
X_FORWARDED_FOR=X-Forwarded-For
X_FORWARDED_PROTO=X-Forwarded-Proto
X_REAL_IP=X-Real-IP
ACCESS_CONTROL_ALLOW_ORIGIN=Access-Control-Allow-Origin
ACCESS_CONTROL_ALLOW_METHODS=Access-Control-Allow-Methods
ACCESS_CONTROL_ALLOW_HEADERS=Access-Control-Allow-Headers
ACCESS_CONTROL_ALLOW_CREDENTIALS=Access-Control-Allow-Credentials
ACCESS_CONTROL_EXPOSE_HEADERS=Access-Control-Expose-Headers
ACCESS_CONTROL_MAX_AGE=Access-Control-Max-Age
ACCESS_CONTROL_REQUEST_METHOD=Access-Control-Request-Method
ACCESS_CONTROL_REQUEST_HEADERS=Access-Control-Request-Headers
X_POWERED_BY=X-Powered-By
X_FRAMEWORK=X-Framework
X_OMBREL_VERSION=X-Ombrel-Version
FRAMEWORK_POWERED_BY=Ombrel Framework
FRAMEWORK_ID=Ombrel
APPLICATION_JSON=application/json
APPLICATION_JSON_UTF8=application/json; charset=utf-8
APPLICATION_OCTET_STREAM=application/octet-stream
APPLICATION_PDF=application/pdf
APPLICATION_XML=application/xml
APPLICATION_FORM_URLENCODED=application/x-www-form-urlencoded
MULTIPART_FORM_DATA=multipart/form-data
TEXT_PLAIN=text/plain
TEXT_PLAIN_UTF8=text/plain; charset=utf-8
TEXT_HTML=text/html
TEXT_HTML_UTF8=text/html; charset=utf-8
TEXT_CSS=text/css
TEXT_CSV=text/csv
TEXT_JAVASCRIPT=text/javascript
IMAGE_PNG=image/png
IMAGE_JPEG=image/jpeg
IMAGE_GIF=image/gif
IMAGE_WEBP=image/webp
IMAGE_SVG=image/svg+xml
""".strip().splitlines()]

HEADER_FUNCTIONS = ["attachment", "inline", "content_type", "location", "cache_control", "download"]


def public_names(module):
    return [name for name in vars(module) if not name.startswith("_")]


def test_status_constants():
    assert len(STATUS_NAMES) == 65
    assert status.__all__ == STATUS_NAMES
    assert public_names(status) == STATUS_NAMES
    for name in STATUS_NAMES:
        value = getattr(status, name)
        assert type(value) is int
        assert value == (200 if name == "HTTP_SUCCESS" else int(name[5:8])), name
    assert status.HTTP_SUCCESS == status.HTTP_200_OK == 200
    assert (status.HTTP_306_RESERVED, status.HTTP_418_IM_A_TEAPOT, status.HTTP_509_BANDWIDTH_LIMIT_EXCEEDED) == (
        306, 418, 509)


def test_header_constants_then_functions():
    assert len(HEADERS) == 78
    names = [name for name, _ in HEADERS]
    assert header.__all__[:78] == names
    assert public_names(header) == header.__all__
    # The header functions follow the constants, in their order.
    assert header.__all__[78:] == HEADER_FUNCTIONS
    assert all(callable(getattr(header, name)) for name in HEADER_FUNCTIONS)
    for name, value in HEADERS:
        assert getattr(header, name) == value, name
        assert type(getattr(header, name)) is str


@pytest.mark.parametrize(
    "name, value",
    [("ETAG", "ETag"), ("TE", "TE"), ("X_REAL_IP", "X-Real-IP"), ("WWW_AUTHENTICATE", "WWW-Authenticate"),
     ("APPLICATION_JSON_UTF8", "application/json; charset=utf-8")],
)
def test_irregular_spellings(name, value):
    assert getattr(header, name) == value


def test_fingerprint_constants_match_the_fingerprint_headers():
    from ombrel_framework._ombrel import fingerprint_headers

    assert fingerprint_headers() == {
        header.X_POWERED_BY: header.FRAMEWORK_POWERED_BY,
        header.X_FRAMEWORK: header.FRAMEWORK_ID,
        header.X_OMBREL_VERSION: ombrel_framework.__version__,
    }
