# The headers that plugins build against: everything under include/, installed as it is and each
# compiled alone as C11 by the tests.
file(GLOB_RECURSE ENT_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}/include CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/include/*.h)
list(SORT ENT_PUBLIC_HEADERS)
