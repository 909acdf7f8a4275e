// The real-time entry code and the registration records lie in sections of
// their own, "RT_CODE" and "RT_DATA". (The class virtual tables stay where the
// compiler puts them: there is no attribute that places them.)
#pragma once

#define KIV_RT_CODE __attribute__((section("RT_CODE")))
#define KIV_RT_DATA __attribute__((section("RT_DATA")))
