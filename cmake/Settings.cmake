# Build settings: where the program finds its backend and whom it names for support.
# The defaults point at the local stack that `./dev run` starts.
set(MW_BACKEND_URL "http://127.0.0.1:24321" CACHE STRING "Backend project URL")
set(MW_PUBLISHABLE_KEY "" CACHE STRING "Backend project publishable (anon) key; empty reads the local stack's key at configure time")
set(MW_SUPPORT_EMAIL "suporte@murmelwick.app" CACHE STRING "Support contact address shown in texts")
set(MW_PRIVACY_EMAIL "privacidade@murmelwick.app" CACHE STRING "Privacy contact address shown in texts")
set(MW_STUN_FALLBACK "stun:stun.l.google.com:19302,stun:stun1.l.google.com:19302" CACHE STRING "Fallback STUN servers, comma separated")
# What the program calls itself (device list, request headers): the project version and its stage.
set(MW_VERSION "${PROJECT_VERSION}-beta")
