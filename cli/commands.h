// Entry points of the tool's commands. Each returns the process exit status.
#pragma once

int cmd_dispatch(int argc, char **argv);
int cmd_self_test();
int cmd_dora_check(const char *path);
int cmd_seatrac32_demo(const char *path);
int cmd_gdpr_scrub(const char *in_path, const char *out_path, const char *x0, const char *y0,
                   const char *x1, const char *y1);
