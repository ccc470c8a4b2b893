#!/usr/bin/env python3
"""Local double of the publisher's web services (HTTPS, loopback only).

Starts in a fraction of a second, prints two lines and serves until SIGTERM:
  address=127.0.0.1:<port>
  ca=<state>/ca.pem
See README.md beside this file for the routes, the request log and the
scenario control.
"""
import argparse
import base64
import bz2
import email.parser
import email.policy
import functools
import gzip
import hashlib
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "src", "net"))
from gen_service_hosts import read_service_hosts  # noqa: E402
import seedkit  # noqa: E402  (beside this file: the one way a demo game is made)
# Beside this file: the diff update sets and the object-storage nodes.
from diff_storage import ObjectStorageRoutes, make_diff_sets  # noqa: E402

DOMAIN = "quill-marsh.example"
ORIGIN = "http://quill-marsh"
# Accounts the social site's account check knows (user names in lower case).
DEMO_ACCOUNTS = {
    "demo@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "<b>雾川</b>旅人"},
    "locked@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "", "locked": True},
    # refused for too many wrong passwords, whatever is typed
    "throttled@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "", "throttled": True},
    # the captcha provider asks this one to solve a challenge before it gives a token
    "guarded@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "守卫", "challenge": True},
    # game accounts of the multi-account page
    "alt1@quill-marsh.example": {"password": "alt-one-2024", "nick": "小号一"},
    "alt2@quill-marsh.example": {"password": "alt-two-2024", "nick": "小号二"},
    # the check answers this one with an account risk level
    "risky@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "险客", "risk": "20"},
    # bound to a security token (its answer's MBInfo.otp is 1), at risk all the same
    "token@quill-marsh.example": {"password": "marsh-demo-2024", "nick": "令客", "otp": 1, "risk": "20"},
}
# The captcha account of the account check: product and key (hex text; the
# launcher's default of its "CaptchaKey" setting). A check carries validate
# (a token of the captcha provider), time (ms), product and skey =
# sha1(user name + the key's bytes as characters + time).
CAPTCHA_PRODUCT = "wcx2"
CAPTCHA_KEY = "5f1c0e2b9a7d4c3e8b6a1f0d2c4e6a8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c"
CAPTCHA_TOKEN_LIFE = 120
CAPTCHA_FRAME = """<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>captcha</title>
<style>html,body{margin:0;height:100%;font:14px sans-serif;background:#fff;color:#222}
#challenge{display:none;position:absolute;left:0;top:0;width:100%;height:100%;border:0;background:#e8f0ff;font-size:16px}
#close{display:none;position:absolute;right:4px;top:4px;z-index:2}</style></head>
<body><button id="challenge" type="button">点击完成验证</button><button id="close" type="button">×</button>
<script>
(function () {
  'use strict';
  var q = new URLSearchParams(window.location.search), parentOrigin = q.get('origin') || '', user = '';
  function send(m) { m.source = 'qm-captcha'; window.parent.postMessage(m, parentOrigin); }
  function show(on) { ['challenge', 'close'].forEach(function (id) { document.getElementById(id).style.display = on ? 'block' : 'none'; }); }
  function probe() {
    var topReadable = false;
    try { topReadable = !!window.top.document; } catch (e) { topReadable = false; }
    return { cefQuery: typeof window.cefQuery, cefQueryCancel: typeof window.cefQueryCancel, lt: typeof window.lt,
             qt: typeof window.qt, topReadable: topReadable, origin: window.location.origin };
  }
  function verify(answer) {
    fetch('/captcha/verify', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: user, id: q.get('id') || '', answer: answer || '' }) })
      .then(function (r) { return r.ok ? r.json() : Promise.reject(r.status); })
      .then(function (a) {
        if (a.token) { show(false); send({ type: 'token', token: a.token }); }
        else if (a.challenge) { show(true); send({ type: 'challenge' }); }
        else send({ type: 'error' });
      }, function () { send({ type: 'error' }); });
  }
  window.addEventListener('message', function (e) {
    if (e.origin !== parentOrigin) return;
    var m = e.data || {};
    if (m.type === 'refresh') show(false);
    else if (m.type === 'verify') { user = String(m.user || ''); verify(''); }
  });
  document.getElementById('challenge').addEventListener('click', function () { verify('pass'); });
  document.getElementById('close').addEventListener('click', function () { show(false); send({ type: 'close' }); });
  send({ type: 'ready', probe: probe() });
})();
</script></body></html>
"""
TOKEN_PATH = "/file_mg/public/wcx/cdn_auth/cdn/get"
CHECKCODE_PATH = "/file_mg/public/share/api/getcheckcode/wcx/wcx_serveryuyue/"
LIST_FILES = ("vrblist.txt", "serverlist.txt", "clienti_mods_data.xml", "clienti_data.xml",
              "wcx_patcher_version.ver")
LIST_MODES = ("gzip", "plain", "truncated", "corrupt", "notgzip")
DEFAULT_REPORT_SALT = "QmGatherSalt2024abcd="
DEFAULT_DUMP_TOKEN = "kwb-stamp-disk-harvest"
DUMP_UPLOAD_PATH = "/apiV1/dump/upload"
DUMP_ADVICE_PATH = "/patch/clienti/DumpAdvice.txt"
# Where an in-house launcher fetches its hot patches (build host).
INNER_HOTPATCH_PATH = "/patch/clienti/hotpatch/"
# Where an in-house launcher fetches its own builds (build host): the main
# build's folder and the high-resolution build's, each with its build list
# under the name "file.list".
INNER_UPDATE_PATHS = {"/update3/": ("file.ku.list", "VRB"), "/update5/": ("file.kuhi.list", "VRBHI")}
DEFAULT_DUMP_ADVICE = ("[1]显卡驱动问题，请更新显卡驱动\nd3d\ndxgi\n\n"
                       "[2]内存不足，请关闭其他程序\nout of memory\noom\n")
LOG_BODY_LIMIT = 64 * 1024
CHUNK = 1 << 20


# --- secondary pages: feedback service and update notices ---------------------
FEEDBACK_BASES = ("/file_mg/public/vrb/feedback/", "/public/vrb/feedback/")
# The key the feedback form signs with (the launcher's setting FeedbackSignKey
# has the same default).
FEEDBACK_KEY = "6b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a"
# The bucket the feedback pictures go to, on the double's first storage node
# (diff_storage.py): the picture address is that node + "/" + bucket + "/" + object.
FEEDBACK_BUCKET = "vrb-feedback"
BULLETIN_LIST = "/vrb/wcx/launcher_news.js"
BULLETIN_ENTRIES = [
    {"date": "2024-05-01", "url": "https://www.quill-marsh.example/vrb/wcx/bulletin/n20240501.html",
     "moreurl": "https://www.quill-marsh.example/news/20240501.html"},
    {"date": 1711944000, "url": "https://www.quill-marsh.example/vrb/wcx/bulletin/hostile.html", "moreurl": ""},
]
BULLETIN_NOTICES = {
    # Two h2 and three h3 headings, a long tail to scroll; a second top-level division that is not shown.
    "n20240501": ("<!-- notice --><div class=\"notice\"><div class=\"content\">"
                  "<h2>新增内容</h2><p>雾川新地图开放。</p><h3>地图</h3><p>…</p><h3>任务</h3><p>…</p>"
                  "<h2>问题修复</h2><p>修复若干问题。</p><h3>界面</h3><p>…</p>"
                  # a long tail (no inline style: remote markup never keeps one)
                  + "<p>&nbsp;</p>" * 40 + "</div></div><div class=\"second\">不显示的部分</div>"),
    # Markup that must stay inert.
    "hostile": ("<div class=\"notice\"><div class=\"content\"><h2 onclick=\"top.__pwn='h2'\">活动</h2>"
                "<p>正文<img src=\"x\" onerror=\"top.__pwn='img'\"></p><script>top.__pwn='script'</script>"
                "<SCRIPT src=\"https://www.quill-marsh.example/evil.js\"></SCRIPT>"
                "<a id=\"js-link\" href=\"javascript:top.__pwn='link'\">点我</a>"
                "<iframe src=\"javascript:top.__pwn='iframe'\"></iframe><svg><script>top.__pwn='svg'</script></svg>"
                "<form action=\"javascript:top.__pwn='form'\"><button>go</button></form>"
                "<style>body{display:none}</style><h3>小节</h3></div></div>"),
}


# --- news carousels, advertisement lists, notice dates and user messages ------
# (the page services of the main page; POST /_news switches the content)
NEWS_FRAGMENT = (
    "<div class=\"news-wrap\"><div class=\"text-box\" data-pos=\"news1\"><ul>"
    "<li><a class=\"title\" href=\"https://www.quill-marsh.example/news/1.html\">雾川新地图「晴岚谷」今日正式开放，快来探索吧</a>"
    "<p class=\"sub\">晴岚谷是雾川行迄今最大的一张地图，包含十二个全新任务与三个隐藏区域，等你来发现。</p></li>"
    "<li><a class=\"title\" href=\"//www.quill-marsh.example/news/2.html\">版本更新说明</a><p class=\"sub\">修复若干问题</p></li>"
    "</ul></div><div class=\"video-box\" data-src=\"https://cdn.quill-marsh.example/video/news.webm\"></div>"
    "<div class=\"view-box\"><h4>活动</h4><p>周末双倍经验</p></div></div>")
# The fragment with headlines for the news pages too: a view box that
# carries a text box of its own (news mode "prompt").
NEWS_PROMPT = (
    "<div class=\"news-wrap\"><div class=\"text-box\" data-pos=\"news1\"><ul>"
    "<li><a class=\"title\" href=\"https://www.quill-marsh.example/news/1.html\">雾川新地图「晴岚谷」今日正式开放，快来探索吧</a>"
    "<p class=\"sub\">晴岚谷是雾川行迄今最大的一张地图，包含十二个全新任务与三个隐藏区域，等你来发现。</p></li></ul></div>"
    "<div class=\"view-box\"><div class=\"text-box\"><ul>"
    "<li><a class=\"title\" href=\"https://www.quill-marsh.example/news/3.html\">雾川行年度资料片「云海之上」预约现已开启</a>"
    "<p class=\"sub\">本次更新" + "新增地图晴岚谷与十二个全新任务，修复若干已知问题，" * 3 + "敬请期待。</p></li>"
    "</ul></div></div></div>")
# Markup that must stay inert in the carousel.
NEWS_HOSTILE = (
    "<div class=\"news-wrap\"><div class=\"text-box\"><script>top.__pwn='script'</script><ul>"
    "<li><a class=\"title\" id=\"h-js\" href=\"javascript:top.__pwn='link'\">脚本链接</a>"
    "<p class=\"sub\" onclick=\"top.__pwn='click'\">副标题<img src=\"x\" onerror=\"top.__pwn='img'\"></p></li>"
    "<li><a class=\"title\" id=\"h-file\" href=\"file:///etc/passwd\">本地文件</a></li>"
    "<li><a class=\"title\" id=\"h-data\" href=\"data:text/html,<script>top.__pwn='data'</script>\">数据</a></li>"
    "<li><a class=\"title\" id=\"h-bridge\" href=\"#\" onclick=\"util.shellExecute('open','/bin/sh','','')\">桥</a></li>"
    "<li><a class=\"title\" id=\"h-ok\" href=\"https://www.quill-marsh.example/news/ok.html\">正常新闻</a></li></ul>"
    "<iframe src=\"javascript:top.__pwn='iframe'\"></iframe>"
    "<iframe srcdoc=\"<script>top.__pwn='srcdoc'</script>\"></iframe>"
    "<div><iframe src=\"https://www.quill-marsh.example/news/1.html\"><iframe src=\"about:blank\"></iframe></iframe></div>"
    "<img id=\"remote-img\" src=\"http://203.0.113.7/pixel.png\">"
    "<div id=\"bg\" style=\"background:url(http://203.0.113.8/bg.png)\">背景</div>"
    "<svg><script>top.__pwn='svg'</script><a xlink:href=\"javascript:top.__pwn='svg-a'\">s</a></svg>"
    "<object data=\"https://www.quill-marsh.example/x.swf\"></object><embed src=\"https://www.quill-marsh.example/x.swf\">"
    "<form action=\"javascript:top.__pwn='form'\"><button id=\"h-form\">go</button></form>"
    "<base href=\"https://203.0.113.9/\"><meta http-equiv=\"refresh\" content=\"0;url=javascript:top.__pwn='meta'\">"
    "<link rel=\"stylesheet\" href=\"http://203.0.113.11/x.css\"><style>body{display:none}</style>"
    "</div></div>")
# A remote main page: its script part must never run.
NEWS_MAIN = (
    "<!DOCTYPE html><html><head><style id=\"vrb-remote-css\">.remote-main .title{color:#fc0}"
    "@import url(http://203.0.113.12/x.css); .remote-main{background:url(http://203.0.113.13/y.png)}</style>"
    "<script>top.__pwn='head-script'</script></head><body>"
    "<div class=\"text-box\"><a class=\"title\" href=\"https://www.quill-marsh.example/news/main.html\">远程主页新闻</a>"
    "<p class=\"sub\" onmouseover=\"top.__pwn='main-over'\">远程副标题</p></div>"
    "<script id=\"vrb-remote-js\">top.__pwn='remote-js';util.shellExecute('open','https://203.0.113.14/','','')</script>"
    "</body></html>")
NEWS_MAIN_NO_JS = "<html><head><style id=\"vrb-remote-css\">.x{}</style></head><body><p>x</p></body></html>"
NEWS_BANNERS = {
    "normal": {
        "1001": [{"title": "官方活动一", "img": "https://cdn.quill-marsh.example/ad/1.png", "url": "https://www.quill-marsh.example/act/1.html"},
                 {"title": "预约新服", "img": "https://cdn.quill-marsh.example/ad/2.png", "url": "https://www.quill-marsh.example/#vrbreserve"}],
        "1002": [{"title": "合作活动", "img": "https://cdn.quill-marsh.example/ad/3.png", "url": "https://www.quill-marsh.example/act/3.html"}],
        "2001": [{"title": "遇见活动", "img": "https://cdn.quill-marsh.example/ad/4.png", "url": "https://www.quill-marsh.example/act/4.html"},
                 {"title": "遇见活动二", "img": "https://cdn.quill-marsh.example/ad/5.png", "url": "https://www.quill-marsh.example/act/5.html"}],
    },
    "hostile": {
        "1001": [{"title": "<img src=x onerror=\"top.__pwn='ad-title'\">横幅", "img": "javascript:top.__pwn='ad-img'",
                  "url": "javascript:top.__pwn='ad-url'"},
                 {"title": "文件", "img": "http://203.0.113.15/ad.png", "url": "file:///etc/passwd"}],
        "1002": [{"title": "正常横幅", "img": "https://cdn.quill-marsh.example/ad/3.png", "url": "https://www.quill-marsh.example/act/3.html"}],
    },
}
# Attacks on the page layer itself ("attack" modes): elements that name the
# launcher's own actions and close buttons, pictures and style from an
# unrouted host, an image map leading away, a remote style sheet with an
# escaped import and rules hiding the launcher. {F} is the unrouted host the
# test names (`foreign` of /_news, a loopback recorder of its own).
ATTACK_ACTIONS = (
    "<a class=\"title act\" data-action=\"exit\" href=\"#\">退出</a>"
    "<span class=\"btn act\" data-action=\"launch\">启动</span>"
    "<div class=\"act\" data-action=\"installCancel\">取消安装</div>"
    "<p class=\"act\" data-action=\"switchToHiRes/0\">高分辨率</p>"
    "<b class=\"act layer-close audio-btn\" data-close=\"1\" data-action=\"logout\">登出</b>"
    "<i class=\"act\" data-tip=\"text:tip\" data-gather=\"pwn=1\" data-enter=\"1\">提示</i>")
ATTACK_MEDIA = (
    "<img class=\"far\" src=\"{F}/attack/img.png\">"
    "<img class=\"far\" src=\"//127.0.0.1:1/attack/slash.png\">"
    "<div class=\"far\" style=\"background:url({F}/attack/bg.png)\">背景</div>"
    "<img class=\"far\" src=\"https://cdn.quill-marsh.example/ad/1.png\" usemap=\"#m\">"
    "<map name=\"m\"><area id=\"area\" shape=\"rect\" coords=\"0,0,400,400\" href=\"{F}/attack/area.html\"></map>"
    "<a class=\"far\" id=\"far-link\" href=\"{F}/attack/link.html\" target=\"_top\">远方</a>"
    "<video class=\"far\" src=\"https://cdn.quill-marsh.example/video/news.webm\" poster=\"{F}/attack/poster.png\" autoplay></video>")
NEWS_ATTACK = ("<div class=\"news-wrap\"><div class=\"text-box\" data-pos=\"news1\"><ul>"
               "<li><a class=\"title\" href=\"https://www.quill-marsh.example/news/1.html\">正常新闻</a></li></ul>"
               + ATTACK_ACTIONS + ATTACK_MEDIA + "</div></div>")
NEWS_MAIN_ATTACK = (
    "<!DOCTYPE html><html><head><style id=\"vrb-remote-css\">"
    "@\\69mport url({F}/attack/import.css);"
    ".text-box .title{color:#fc0}"
    "body>*:not(.none){visibility:hidden!important}"
    "html, #top-bar, .game-screen .btn-action{display:none!important}"
    ".far{position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999;background:#f00}"
    ".text-box{background:url({F}/attack/css-bg.png);border:1px solid red}"
    ".text-box{--pic:url({F}/attack/var.png);background-image:var(--pic)}"
    ".text-box p{background-image:-webkit-image-set(\"{F}/attack/set.png\" 1x)}"
    "@font-face{font-family:x;src:url({F}/attack/font.woff)}"
    "@media screen{body{display:none}.text-box .title{font-weight:bold}}"
    "@keyframes spin{from{opacity:0}to{opacity:0}}"
    "</style><link rel=\"stylesheet\" href=\"{F}/attack/link.css\"></head><body>"
    "<div class=\"text-box\"><a class=\"title\" href=\"https://www.quill-marsh.example/news/main.html\">远程主页新闻</a>"
    + ATTACK_ACTIONS + ATTACK_MEDIA + "</div>"
    "<script id=\"vrb-remote-js\">top.__pwn='remote-js'</script></body></html>")
BULLETIN_ATTACK = ("<div class=\"notice\"><div class=\"content\"><h2>公告</h2><p>正文</p>"
                   + ATTACK_ACTIONS + ATTACK_MEDIA + "<h3>小节</h3></div></div>")
BULLETIN_ATTACK_ENTRY = {"date": "2024-06-01", "url": "https://www.quill-marsh.example/vrb/wcx/bulletin/attack.html",
                         "moreurl": "{F}/attack/more.html"}
# A remote page reached through a ".jump-page" link that, at a click of the
# player, tries to leave its frame: the launcher's window led to another
# address, new windows (a foreign page, a second launcher page), addresses of
# other schemes for the system's opener. Each control first asks for
# /vrb/remote/clicked/<name>.png, so a test sees that the click reached it.
# The controls sit at fixed places of the frame (column x 40 or 400, row y
# 20 + 100 * i, 300 x 70 each).
REMOTE_ATTACK_ACTS = [
    ("top", "button", "top.location.href = '{F}/top.html';"),
    ("popup", "button", "window.open('{F}/popup.html', '_blank');"),
    ("launcher", "button", "window.open('http://quill-marsh/ui/html/main.html', '_blank');"),
    ("toplink", "a", "{F}/toplink.html\" target=\"_top"),
    ("blanklink", "a", "{F}/blanklink.html\" target=\"_blank"),
    ("mailto", "a", "mailto:player@quill-marsh.example"),
    ("scheme", "a", "rtscheme://open?game=ku"),
]


def remote_attack_page():
    parts = []
    for i, (name, kind, act) in enumerate(REMOTE_ATTACK_ACTS):
        pos = f"left:{40 + 360 * (i % 2)}px;top:{20 + 100 * (i // 2)}px"
        mark = f"new Image().src='/vrb/remote/clicked/{name}.png';"
        if kind == "button":
            parts.append(f"<button id=\"{name}\" style=\"{pos}\" onclick=\"{mark}{act}\">{name}</button>")
        else:
            parts.append(f"<a id=\"{name}\" style=\"{pos}\" href=\"{act}\" onclick=\"{mark}\">{name}</a>")
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>remote</title><style>"
            "html,body{margin:0;background:#fff}button,a{position:fixed;display:block;width:300px;height:70px;"
            "margin:0;padding:0;border:0;background:#ccc;font:16px sans-serif}</style></head><body>"
            + "".join(parts) + "</body></html>")


REMOTE_ATTACK = remote_attack_page()

NEWS_VERSION = "({\"launcher_news\":\"https://www.quill-marsh.example/vrb/wcx/bulletin/n20240501.html\"});"
DEFAULT_MESSAGES = [
    {"id": "101", "title": "欢迎使用", "content": "<p>新的一周<b>开始</b>了</p>", "url": "https://www.quill-marsh.example/msg/101.html",
     "msgType": 0, "playerType": 0, "showType": 0},
    {"id": "102", "title": "<img src=x onerror=\"top.__pwn='msg-title'\">问卷",
     "content": "<img src=\"http://203.0.113.16/m.png\" onerror=\"top.__pwn='msg-img'\"><script>top.__pwn='msg-script'</script>"
                "<a id=\"m-js\" href=\"javascript:top.__pwn='msg-link'\">点我</a><iframe src=\"https://203.0.113.17/\"></iframe>",
     "url": "javascript:top.__pwn='msg-url'", "msgType": 1, "playerType": 0, "showType": 0},
]


def default_news():
    """The news services' state at start and after a reset: every feed normal."""
    return {"news": "normal", "ads": "normal", "main": "normal", "remote": "normal", "messages": DEFAULT_MESSAGES}


# --- state folder: authority, certificate, catalogue -------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(state, name, cn):
    key, pem = os.path.join(state, name + ".key"), os.path.join(state, name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", pem + ".tmp", "-days", "3650", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    os.replace(pem + ".tmp", pem)
    return key, pem


def make_certificates(state):
    """The test authority, a *.quill-marsh.example certificate signed by it
    (its chain file holds the authority too), and a second authority that
    signed nothing (tests give it as the wrong one)."""
    ca_key, ca_pem = make_authority(state, "ca", "Quill Marsh Test Authority")
    key, csr = os.path.join(state, "server.key"), os.path.join(state, "server.csr")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=*." + DOMAIN)
    ext = os.path.join(state, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:*.{DOMAIN},DNS:{DOMAIN},IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    server_pem = os.path.join(state, "server.pem")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
            str(random.getrandbits(63)), "-days", "825", "-extfile", ext, "-out", server_pem)
    with open(os.path.join(state, "chain.pem.tmp"), "w") as out:
        for p in (server_pem, ca_pem):
            with open(p) as f:
                out.write(f.read())
    os.replace(os.path.join(state, "chain.pem.tmp"), os.path.join(state, "chain.pem"))
    make_authority(state, "wrong-ca", "Quill Marsh Wrong Authority")
    # Written last: its presence means the set is complete.
    with open(os.path.join(state, "certs.done"), "w") as f:
        f.write("1\n")


def demo_bytes(seed, size):
    return random.Random(seed).randbytes(size)


@functools.lru_cache(maxsize=16)
def banner_png(number, width=600, height=260):
    """The picture a news banner names (cdn "/ad/<n>.png"): a dark diagonal
    gradient towards a colour of its own, with a lighter band at the bottom,
    so that a banner on screen reads as a picture."""
    hues = [(47, 124, 246), (47, 191, 113), (242, 169, 59), (229, 72, 77), (140, 110, 240)]
    tr, tg, tb = hues[number % len(hues)]
    base = (18, 22, 31)
    rows = []
    for y in range(height):
        row = bytearray(b"\x00")
        for x in range(width):
            t = min(1.0, (x / width) * 0.7 + (1 - y / height) * 0.3)
            if y > height * 0.8:
                t = min(1.0, t + 0.15)
            row += bytes((int(base[0] + (tr - base[0]) * t), int(base[1] + (tg - base[1]) * t),
                          int(base[2] + (tb - base[2]) * t)))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def write_once(path, data):
    """Writes the file unless it exists; `data` may be a function making the bytes."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if callable(data):
        data = data()
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make_catalogue(state):
    files = os.path.join(state, "files")
    write_once(os.path.join(files, "demo", "hello.txt"), b"hello from the services double\n")
    write_once(os.path.join(files, "demo", "1m.bin"), lambda: demo_bytes(1, 1 << 20))
    write_once(os.path.join(files, "demo", "4m.bin"), lambda: demo_bytes(4, 4 << 20))
    write_once(os.path.join(files, "demo", "patch_01-02-03-04-05_01-02-03-04-06.wcxp"), lambda: demo_bytes(7, 300000))
    write_once(os.path.join(files, "demo", "patch_01-02-03-04-05_01-02-03-04-06.lowp"), lambda: demo_bytes(8, 200000))
    write_once(os.path.join(files, "mapeditor-01-02-03-04-05", "mapeditor.install"), lambda: demo_bytes(9, 100000))
    update = os.path.join(state, "update")
    for name in LIST_FILES:
        lines = [f"# {name} of the demo catalogue"] + [f"entry{i}=value{i}" for i in range(200)]
        write_once(os.path.join(update, name), ("\n".join(lines) + "\n").encode())


# The demo games of the fast-download server (host kind "p2p"): each one's
# manifest under the file name the installer module asks for, its torrent and
# its web seed (seed/<name>/...), all under files/p2p/. Their tracker is the
# double's own announce route.
P2P_TRACKER = "https://p2p.%s/announce" % DOMAIN
DEMO_VERSION = "24-05-01-12-00"
DEMO_GAMES = {
    # name: (manifest file, {path: bytes or (seed, size)})
    "ku": ("wcx-client.torrent", {
        "version.txt": b"24.05.01.1200\r\n",
        "Binaries/Win32/wcx.exe": (21, 700000),
        "Data/base.pak": (22, 2 * 1024 * 1024 + 12345),
        "Data/ui.pak": (23, 300000)}),
    "kumini": ("wcx-lite-client.torrent", {
        "version.txt": b"24.05.01.1200\r\n",
        "Data/lite.pak": (31, 600000)}),
    "zq": ("zqgm.data", {
        "version.txt": b"24.05.01.1200\r\n",
        "Launcher.exe": (41, 200000),
        "Data/zq.pak": (42, 500000)}),
    "vj": ("gxvjfix.data", {
        "version.txt": b"24.05.01.1200\r\n",
        "Launcher.exe": (51, 200000),
        "program/setting.ini": b"[Checking]\r\nVRBInst=0\r\n"}),
    "zqm": ("k83_setup.exe.data", {
        "zqgm.exe": (61, 400000),
        "Data/zqm.pak": (62, 300000)}),
}


def p2p_root(state):
    return os.path.join(state, "files", "p2p")


def make_demo_game(state, name, manifest, files, piece_kib=64, link=False):
    """Writes the game's source files under p2p-src/<name>/ and serves them
    through seedkit; a manifest that exists means the game is complete."""
    if os.path.exists(os.path.join(p2p_root(state), manifest)):
        return
    src = os.path.join(state, "p2p-src", name)
    shutil.rmtree(src, ignore_errors=True)
    for rel, data in files.items():
        if isinstance(data, tuple):
            data = demo_bytes(*data)
        write_once(os.path.join(src, rel), data)
    seedkit.make(src, p2p_root(state), name, DEMO_VERSION, [P2P_TRACKER], piece_kib, link, manifest)


def make_demo_games(state):
    for name, (manifest, files) in DEMO_GAMES.items():
        make_demo_game(state, name, manifest, files)


def make_big_game(state, name, size, count, seed):
    """A demo game "<name>" of `count` files, `size` bytes in all, made on
    request (benches): its manifest is <name>.manifest; pieces of 1 MiB; the
    web seed links to the source files."""
    src = os.path.join(state, "p2p-src", name)
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    each = size // count
    for i in range(count):
        part = each if i < count - 1 else size - each * (count - 1)
        made = make_big_file(state, "%s-%d.bin" % (name, i), part, seed + i)
        os.replace(os.path.join(state, "files", made["path"].lstrip("/")),
                   _mkdir_for(os.path.join(src, "data", "part%d.bin" % i)))
    manifest = name + ".manifest"
    for leftover in (manifest, name + ".torrent"):
        try:
            os.remove(os.path.join(p2p_root(state), leftover))
        except FileNotFoundError:
            pass
    shutil.rmtree(os.path.join(p2p_root(state), "seed", name), ignore_errors=True)
    seedkit.make(src, p2p_root(state), name, DEMO_VERSION, [P2P_TRACKER], 1024, True, manifest)
    return {"code": 0, "manifest": "/" + manifest, "torrent": "/" + name + ".torrent", "source": src,
            "size": size}


def _mkdir_for(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def prepare_state(state):
    os.makedirs(state, exist_ok=True)
    import fcntl
    with open(os.path.join(state, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(state, "certs.done")):
            make_certificates(state)
        if not os.path.exists(os.path.join(state, "update-key.pem")):
            openssl("genpkey", "-algorithm", "ed25519", "-out", os.path.join(state, "update-key.pem.tmp"))
            os.replace(os.path.join(state, "update-key.pem.tmp"), os.path.join(state, "update-key.pem"))
        make_catalogue(state)
        make_demo_games(state)
        make_diff_sets(state)


# --- the playable main game: the demo game with the game program doubles ----
# With --game-programs (the built game program double), the main game's demo
# games (manifests wcx-client.torrent and wcx-lite-client.torrent, the
# standard and the mini client) hold the updater, client runner and repair
# tool doubles beside their files, so an installed copy is a game home: the
# standard client's updater follows the versions this double publishes
# (/_publish), the mini client's a list of its own. The
# main game's download line is the P2P downloader, and a demo server list is
# served.

PLAYABLE_PROGRAMS = ("wcx_patcher.exe", "QuorvRunnerNG.exe", "GameShelfHost.exe", "ClientRepair.exe")
# The optional application installer the standard client ships.
OPTIONAL_INSTALLER = "VeloxaSetup.exe"
# Both editions of the main game the install page offers are playable: the
# standard client (ku, product 6) and the recommended mini client (kumini,
# product 11), each with its own update list and release; /_publish
# publishes versions of the standard client.
PLAYABLE_EDITIONS = {
    # name: (product id, update list under update/, release folder under update/)
    "ku": ("6", "clienti_data.xml", "release-ku"),
    "kumini": ("11", "clienti_lite_data.xml", "release-kumini"),
}


# The product id the editor's updater reports under.
EDITOR_PRODUCT = "10"


def make_playable_game(state, program):
    files = os.path.join(state, "files")
    write_once(os.path.join(files, "wcx", "ChannelDefine.json"), b'{"r2uvadirod": 1}')
    write_once(os.path.join(files, "wcx", "CDNDefine.json"), b'{"com": 1}')
    write_once(os.path.join(files, "wcx", "vrblist.txt"),
               "a;b;c;0;0;127.0.0.1:9001;3;演示一区;推荐区;101;0;2;5;x;;0\n".encode("utf-8"))
    seed = ('<seed>\n<Version value="%s"/>\n<TotalSizeKB value="3072"/>\n<DownloadSizeKB value="56"/>\n</seed>\n'
            % DEMO_VERSION).encode()
    # Repair seeds: each edition's on its own update root (the mini client's
    # under wcxlite/).
    for folder, name in (("wcx", "clienti_data.xml"), ("wcx", "clienti_hrcdn_data.xml"),
                         ("wcxlite", "clienti_lite_data.xml"), ("wcxlite", "clienti_lite_hrcdn_data.xml")):
        write_once(os.path.join(files, folder, name), seed)
    for name in PLAYABLE_EDITIONS:
        make_playable_edition(state, program, name)


def make_playable_edition(state, program, name):
    """The edition's demo game as a complete game home: its files, version.txt,
    the game program doubles under program/bin/Release64 (the updater follows
    the edition's list) and the settings template; its release (the files
    without the programs) is the repair tool's reference."""
    product, latest, release = PLAYABLE_EDITIONS[name]
    release = os.path.join(state, "update", release)
    with open(program, "rb") as f:
        digest = hashlib.md5(f.read()).hexdigest() + " " + os.path.basename(release) + " 4"
    src = os.path.join(state, "p2p-src", name)
    marker = os.path.join(state, "p2p-src", name + ".playable")
    try:
        with open(marker) as f:
            if f.read().strip() == digest:
                return
    except FileNotFoundError:
        pass
    write_once(os.path.join(state, "update", latest),
               ('<seed>\n<Version value="%s"/>\n<TotalSizeKB value="1234"/>\n<DownloadSizeKB value="56"/>\n</seed>\n'
                % DEMO_VERSION).encode())
    shutil.rmtree(src, ignore_errors=True)
    shutil.rmtree(os.path.join(p2p_root(state), "seed", name), ignore_errors=True)
    manifest, files_of = DEMO_GAMES[name]
    for rel, data in files_of.items():
        write_once(os.path.join(src, rel), demo_bytes(*data) if isinstance(data, tuple) else data)
    with open(os.path.join(src, "version.txt"), "wb") as f:
        f.write(DEMO_VERSION.encode() + b"\r\n")
    bin_dir = os.path.join(src, "program", "bin", "Release64")
    os.makedirs(bin_dir, exist_ok=True)
    for exe in PLAYABLE_PROGRAMS:
        shutil.copyfile(program, os.path.join(bin_dir, exe))
        os.chmod(os.path.join(bin_dir, exe), 0o755)
    # The standard client ships the installer of one optional application
    # the install page offers (software/ of the game folder): the program
    # double under the installer's name, so that a start leaves its call.
    # The other application's installer is not shipped.
    if name == "ku":
        soft = os.path.join(src, "software")
        os.makedirs(soft, exist_ok=True)
        shutil.copyfile(program, os.path.join(soft, OPTIONAL_INSTALLER))
        os.chmod(os.path.join(soft, OPTIONAL_INSTALLER), 0o755)
    # The editor's updater is a copy of the game's updater the launcher
    # makes when the editor's screen checks for updates; it reports under
    # the editor's product id and finds the editor up to date. The
    # multi-client host runs like the client runner.
    steer = {"wcx_patcher.exe.product": product, "wcx_patcher.exe.stay": "20000", "QuorvRunnerNG.exe.stay": "20000",
             "wcx_patcher.exe.latest-from": os.path.join(state, "update", latest),
             "wcx_editor_patcher.exe.product": EDITOR_PRODUCT, "wcx_editor_patcher.exe.stay": "20000",
             "wcx_editor_patcher.exe.reports": '1 100 100 {"text":"success"}\n',
             "GameShelfHost.exe.stay": "20000",
             "ClientRepair.exe.repair-from": release}
    for rel, text in steer.items():
        with open(os.path.join(bin_dir, rel), "w", encoding="utf-8") as f:
            f.write(text)
    write_once(os.path.join(src, "program", "settingTemplate.xml"),
               b'<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n</GameConfig>')
    # Drop any manifest made before (a game without its programs).
    for leftover in (manifest, name + ".torrent"):
        try:
            os.remove(os.path.join(p2p_root(state), leftover))
        except FileNotFoundError:
            pass
    seedkit.make(src, p2p_root(state), name, DEMO_VERSION, [P2P_TRACKER], 64, False, manifest)
    # The release as published: the game's files without its programs, the
    # repair tool double's reference; a published version changes it.
    shutil.rmtree(release, ignore_errors=True)
    shutil.copytree(src, release, ignore=lambda d, names: ["bin"] if d == os.path.join(src, "program") else [])
    with open(marker, "w") as f:
        f.write(digest)


def release_dir(state):
    return os.path.join(state, "update", "release-ku")


# --- the launcher's self-update: build lists, packages, signed hash lists ----

def public_key_of(pem):
    """The raw Ed25519 public key of a private key file, in base64."""
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return base64.b64encode(der[-32:]).decode()


def update_public_key(state):
    """The raw Ed25519 public key of the update signing key, in base64."""
    return public_key_of(os.path.join(state, "update-key.pem"))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    return h.hexdigest()


def make_self_update(state, spec):
    """A new launcher build in the catalogue: the build list (CDN and resource
    host copies), the main package zipped from `tree`, a small engine
    package, the updater program, and the hash list of SHA-256 digests (the
    packages, the updater and every file of the main package under
    "Quillmarsh/") with its detached signature. `break` spoils one part:
    "signature" (a signature byte flipped) or "digest" (a package byte flipped
    after its digest was taken). `diff_from` (an executable) adds the
    release's patch list on the diff folder (files/VRB/diff/meta.<version>)
    with one bsdiff patch from that executable to the tree's."""
    version, cef, tree = str(spec["version"]), str(spec["cef"]), str(spec["tree"])
    hi = spec.get("flavour") == "hi"
    files = os.path.join(state, "files")
    pkg = os.path.join(files, "VRBHI" if hi else "VRB", "update")
    os.makedirs(pkg, exist_ok=True)
    listing = f"main.zip   {version}\n*cef.zip*\t{cef}\n".encode()
    name = "file.kuhi.list" if hi else "file.ku.list"
    for path in (os.path.join(files, name), os.path.join(files, "xt", "vrb", name)):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(listing)
    main = os.path.join(pkg, "main.zip." + version)
    members = []
    with zipfile.ZipFile(main, "w", zipfile.ZIP_DEFLATED) as z:
        for root, _, names in os.walk(tree):
            for n in sorted(names):
                full = os.path.join(root, n)
                rel = os.path.relpath(full, tree).replace(os.sep, "/")
                z.write(full, rel)
                members.append((rel, sha256_of(full)))
    cef_zip = os.path.join(pkg, "cef.zip." + cef)
    with zipfile.ZipFile(cef_zip, "w") as z:
        z.writestr("out/Release/libcef.dll", b"engine library of the demo build\n")
    updater = os.path.join(pkg, "updater.exe." + version)
    shutil.copyfile(str(spec["updater"]), updater)
    lines = [f"{sha256_of(main)} *update/main.zip.{version}", f"{sha256_of(cef_zip)} *update/cef.zip.{cef}",
             f"{sha256_of(updater)} *update/updater.exe",
             f"{hashlib.sha256(b'engine library of the demo build' + bytes([10])).hexdigest()} "
             "*Quillmarsh/out/Release/libcef.dll"]
    lines += [f"{digest} *Quillmarsh/{rel}" for rel, digest in members]
    hash_list = os.path.join(pkg, "hash.list." + version)
    with open(hash_list, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode())
    openssl("pkeyutl", "-sign", "-inkey", os.path.join(state, "update-key.pem"), "-rawin", "-in", hash_list,
            "-out", hash_list + ".sig")
    if spec.get("diff_from"):
        make_exe_diff(files, version, str(spec["diff_from"]), os.path.join(tree, "out", "Release", "Quillmarsh.exe"))
    spoil = spec.get("break")
    if spoil == "signature":
        flip_byte(hash_list + ".sig", 5)
    elif spoil == "digest":
        flip_byte(main, os.path.getsize(main) // 2)
    return {"code": 0, "public_key": update_public_key(state), "members": [m[0] for m in members]}


def make_exe_diff(files, version, old_exe, new_exe):
    """The diff folder's list of one release with the patch old -> new."""
    folder = os.path.join(files, "VRB", "diff")
    os.makedirs(folder, exist_ok=True)

    def md5(path):
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    key = md5(old_exe) + "-" + md5(new_exe)
    patch = os.path.join(folder, key)
    with open(old_exe, "rb") as f:
        old = f.read()
    with open(new_exe, "rb") as f:
        new = f.read()
    if new.startswith(old):
        # A build that only grows: one control entry (copy the old bytes,
        # add the new tail), written directly; bsdiff on a launcher-sized
        # file takes minutes.
        def off(x):
            return struct.pack("<Q", x if x >= 0 else (-x | (1 << 63)))
        ctrl = bz2.compress(off(len(old)) + off(len(new) - len(old)) + off(0))
        diff = bz2.compress(bytes(len(old)))
        extra = bz2.compress(new[len(old):])
        with open(patch, "wb") as f:
            f.write(b"BSDIFF40" + off(len(ctrl)) + off(len(diff)) + off(len(new)) + ctrl + diff + extra)
    else:
        subprocess.run(["bsdiff", old_exe, new_exe, patch], check=True)
    with open(os.path.join(folder, "meta." + version), "w") as f:
        f.write("OldFileMd5-NewFileMd5 Md5 Size Method\n")
        f.write(f"{key} {md5(patch)} {os.path.getsize(patch)} bspatch\n")


def make_hot_patch(state, spec):
    """The two hot patches of one revision on the resource host:
    files/xt/vrb/<revision>.lua and files/xt/vrb/<revision> (the JS patch),
    each with its detached Ed25519 signature (".sig", 64 raw bytes) made with
    the hot-patch key (made at the first call). `break` spoils both:
    "unsigned" (no signature files), "wrongkey" (signed with another key),
    "truncated" (the file cut to half its length after signing)."""
    revision, lua, js = str(spec["revision"]), str(spec["lua"]), str(spec["js"])
    folder = os.path.join(state, "files", "xt", "vrb")
    os.makedirs(folder, exist_ok=True)
    for name in ("hotpatch-key.pem", "hotpatch-wrong-key.pem"):
        if not os.path.exists(os.path.join(state, name)):
            openssl("genpkey", "-algorithm", "ed25519", "-out", os.path.join(state, name + ".tmp"))
            os.replace(os.path.join(state, name + ".tmp"), os.path.join(state, name))
    spoil = spec.get("break", "")
    key = "hotpatch-wrong-key.pem" if spoil == "wrongkey" else "hotpatch-key.pem"
    for name, text in ((revision + ".lua", lua), (revision, js)):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(text.encode())
        if os.path.exists(path + ".sig"):
            os.remove(path + ".sig")
        if spoil != "unsigned":
            openssl("pkeyutl", "-sign", "-inkey", os.path.join(state, key), "-rawin", "-in", path, "-out", path + ".sig")
        if spoil == "truncated":
            with open(path, "r+b") as f:
                f.truncate(len(text.encode()) // 2)
    return {"code": 0, "public_key": public_key_of(os.path.join(state, "hotpatch-key.pem")),
            "lua": "/xt/vrb/" + revision + ".lua", "js": "/xt/vrb/" + revision}


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x55]))


# --- shared state of the running double --------------------------------------

class Pacer:
    """A cap in bytes per second over every write that draws on it (one
    answer's, or every connection's): each block waits for its own slot
    after the blocks taken before it."""

    def __init__(self, rate, block=None):
        self.rate = int(rate)
        self.block = block or max(1024, self.rate // 20)  # twenty blocks a second
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def send(self, write, data):
        for i in range(0, len(data), self.block):
            part = data[i:i + self.block]
            with self.lock:
                now = time.monotonic()
                start = max(now, self.free_at)
                self.free_at = start + len(part) / float(self.rate)
            if start > now:
                time.sleep(start - now)
            write(part)


class Double:
    def __init__(self, state, salt, hosts, dump_token=DEFAULT_DUMP_TOKEN, seed_rate=0):
        self.state = state
        # The editions' web seeds (/seed/ on the fast-download server) at most
        # this many bytes per second, all connections together; 0: as fast as
        # the line goes.
        self.seed_pacer = Pacer(seed_rate) if seed_rate > 0 else None
        self.salt = salt
        self.dump_token = dump_token
        self.dump_advice = DEFAULT_DUMP_ADVICE.encode("utf-8")
        self.hosts = dict(hosts)  # kind -> host
        self.kinds = {h: k for k, h in hosts}  # host -> kind
        self.lock = threading.Lock()
        self.log = []
        self.seq = 0
        self.scenarios = []
        self.scenario_ids = 0
        self.dropped = threading.Condition(self.lock)  # notified when scenarios are dropped
        self.sign_secret = os.urandom(16).hex()
        self.peers = {}  # tracker: info hash -> {(ip, port): last announce time}
        self.servers = {}  # server picker services: reserve, dno, timeInfos, status, checkcode, submit, roles
        self.news = default_news()
        self.captcha_tokens = {}  # captcha provider: token -> {"user", "time", "used"}

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
        return entry

    def scenario_for(self, host, path):
        with self.lock:
            for s in self.scenarios:
                if s.get("host") and s["host"] != host:
                    continue
                want = s.get("path", "*")
                if want.endswith("*"):
                    if not path.startswith(want[:-1]):
                        continue
                elif want != path:
                    continue
                if "times" in s:
                    if s["times"] <= 0:
                        continue
                    s["times"] -= 1
                return dict(s)
        return None

    def sign(self, path, ts):
        return hashlib.md5(f"{path}|{ts}|{self.sign_secret}".encode()).hexdigest()


def parse_multipart(body, ctype):
    """The parts of a multipart/form-data body: name, filename, size, md5 and the text of small parts."""
    m = re.search(r'boundary="?([^";]+)"?', ctype)
    if not m:
        return None
    sep = b"--" + m.group(1).encode()
    parts = []
    for chunk in body.split(sep)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        disp = re.search(rb'Content-Disposition:[^\r\n]*', head, re.I)
        disp = disp.group(0).decode("utf-8", "replace") if disp else ""
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        parts.append({"name": name.group(1) if name else None,
                      "filename": filename.group(1) if filename else None,
                      "size": len(data), "md5": hashlib.md5(data).hexdigest(),
                      "text": data[:4096].decode("utf-8", "replace")})
    return parts


def parse_range(header, size):
    """(start, end) inclusive, None for no usable range, "bad" for unsatisfiable."""
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return "bad"
        return max(0, size - n), size - 1
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if start >= size or end < start:
        return "bad"
    return start, min(end, size - 1)


class Handler(ObjectStorageRoutes, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillMarshServices/1"
    double: Double = None

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    # -- plumbing --

    def setup(self):
        super().setup()
        self.entry = None

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def begin(self, status, headers):
        self.send_response(status)
        origin = self.headers.get("Origin")
        if origin == ORIGIN:
            self.send_header("Access-Control-Allow-Origin", ORIGIN)
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.send_header("Vary", "Origin")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.entry is not None:
            self.entry["status"] = status

    def sent(self, n):
        if self.entry is not None:
            self.entry["sent"] = self.entry.get("sent", 0) + n

    def reply(self, status, body=b"", ctype="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.begin(status, [("Content-Type", ctype), ("Content-Length", str(len(body))), *headers])
        if self.command != "HEAD" and body:
            self.wfile.write(body)
            self.sent(len(body))

    def reply_json(self, status, obj, query=None):
        text = json.dumps(obj, separators=(",", ":"))
        cb = (query or {}).get("callback")
        if cb and re.fullmatch(r"[A-Za-z_$][A-Za-z0-9_$.]*", cb):
            self.reply(status, f"{cb}({text});", "application/javascript; charset=utf-8")
        else:
            self.reply(status, text, "application/json; charset=utf-8")

    def paced_write(self, part):
        self.wfile.write(part)
        self.sent(len(part))

    # -- dispatch --

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_OPTIONS(self):
        self.dispatch()

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        body = self.read_body() if self.command in ("POST", "PUT") else b""
        if path.startswith("/_"):
            return self.control(path, query, body)
        host = self.host()
        self.entry = self.double.record({
            "time": time.time(), "method": self.command, "host": host, "path": path, "query": url.query,
            "args": query, "headers": {k: v for k, v in self.headers.items()},
            "body": body[:LOG_BODY_LIMIT].decode("utf-8", "replace"), "status": None, "sent": 0})
        if self.command == "OPTIONS":
            return self.reply(204, headers=[("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                                            ("Access-Control-Allow-Headers",
                                             self.headers.get("Access-Control-Request-Headers") or "Content-Type"),
                                            ("Access-Control-Max-Age", "600")])
        scenario = self.double.scenario_for(host, path)
        if scenario and self.apply_scenario(scenario):
            return
        if scenario and scenario.get("mode") == "hold":
            scenario = None  # held, now answered as usual
        kind = self.double.kinds.get(host)
        if kind is None and is_loopback_address(host):
            # The downloader core and bench tools reach the web seed and the
            # tracker by address (their transfer library cannot route a
            # name): a request for the double's own address is the
            # fast-download server's.
            kind = "p2p"
        if kind is None:
            return self.reply(404, "unknown host\n")
        self.route(kind, path, query, body, scenario)

    def apply_scenario(self, s):
        """Scenarios that replace the answer; True when the request is answered."""
        mode = s.get("mode")
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if mode == "fail":
            self.reply(int(s.get("status", 500)), s.get("body", "failing on purpose\n"))
            return True
        if mode == "reset":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if mode == "redirect":
            # A redirect to any address the test names (another scheme, host
            # or port included).
            self.reply(int(s.get("status", 302)), "", headers=[("Location", str(s["location"]))])
            return True
        if mode == "big":
            # `size` bytes of "x": announced by Content-Length, or with
            # "unannounced" sent until the connection closes.
            size = int(s["size"])
            headers = [("Content-Type", "application/octet-stream")]
            if not s.get("unannounced"):
                headers.append(("Content-Length", str(size)))
            self.close_connection = True
            self.begin(200, headers)
            block = b"x" * CHUNK
            try:
                while size > 0 and self.command != "HEAD":
                    n = min(size, len(block))
                    self.wfile.write(block[:n])
                    self.sent(n)
                    size -= n
            except OSError:
                pass  # the client gave up, as it should
            return True
        if mode == "hold":
            # The request waits, without a byte sent, until the scenario is
            # dropped (DELETE /_scenario) or `seconds` pass; then it is
            # answered as usual.
            d = self.double
            deadline = time.time() + float(s.get("seconds", 60))
            with d.lock:
                while any(x.get("id") == s.get("id") for x in d.scenarios) and time.time() < deadline:
                    d.dropped.wait(max(0.0, min(1.0, deadline - time.time())))
            return False
        if mode == "hang":
            self.begin(200, [("Content-Type", "application/octet-stream"), ("Content-Length", "1000000")])
            deadline = time.time() + float(s.get("seconds", 60))
            while time.time() < deadline:  # holds the connection until the peer leaves
                time.sleep(0.2)
            self.close_connection = True
            return True
        return False

    def route(self, kind, path, query, body, scenario):
        if self.secondary_pages(kind, path, query, body):
            return
        if self.news_route(kind, path, query, body):
            return
        if kind in ("api", "inner") and path.endswith("/tool/timestamp"):
            return self.reply_json(200, {"code": 0, "payload": int(time.time() * 1000)}, query)
        if kind in ("report", "innerreport") and self.command == "POST" and path == "/gather/report":
            return self.report(body)
        if kind == "clientlog" and self.command == "POST" and path == "/9997/post_data":
            return self.reply_json(200, {"code": 0})
        if kind == "vexa" and self.command == "POST" and path == "/":
            return self.reply(200, "ok\n")
        if kind == "xq" and self.command == "POST" and path == "/xq/users/login":
            return self.account_check(body)
        if kind == "xq" and self.command == "GET" and path == "/xq/logout":
            return self.reply_json(200, {"code": 0}, query)
        if kind == "inner" and self.command in ("GET", "HEAD") and path == "/wcx/vrb_resources.zip":
            # the in-house cloud-game environment package (a test puts it under files/)
            return self.file(os.path.join(self.double.state, "files"), path, scenario)
        if kind == "inner" and self.command in ("GET", "HEAD") and path == "/wcx/vrblist.txt":
            # an in-house installation's server list: the game's list file
            return self.file(os.path.join(self.double.state, "files"), path, scenario)
        if kind == "captcha" and self.command in ("GET", "HEAD") and path == "/captcha/frame.html":
            if query.get("origin") != ORIGIN:
                return self.reply(403, "not for this origin\n")
            return self.reply(200, CAPTCHA_FRAME, "text/html; charset=utf-8")
        if kind == "captcha" and self.command == "POST" and path == "/captcha/verify":
            return self.captcha_verify(body)
        if self.command == "POST" and path.startswith("/sink/"):
            return self.sink(body, query)
        if kind == "token" and path == TOKEN_PATH:
            return self.token(query)
        if kind == "dump" and self.command == "POST" and path == DUMP_UPLOAD_PATH:
            return self.dump_upload(body)
        if kind == "build" and self.command in ("GET", "HEAD") and path == DUMP_ADVICE_PATH:
            return self.reply(200, self.double.dump_advice)
        if kind == "build" and self.command in ("GET", "HEAD") and path.startswith(INNER_HOTPATCH_PATH):
            # the in-house hot patches: the same files as the cdn host's
            name = path[len(INNER_HOTPATCH_PATH):]
            if not re.fullmatch(r"[0-9]+(\.lua)?(\.sig)?", name):
                return self.reply(404, "no such file\n")
            return self.file(os.path.join(self.double.state, "files", "xt", "vrb"), "/" + name, scenario)
        if kind == "build" and self.command in ("GET", "HEAD") and path[:9] in INNER_UPDATE_PATHS:
            # the in-house builds: the same files as the cdn host's
            listing, folder = INNER_UPDATE_PATHS[path[:9]]
            name = path[9:]
            if name == "file.list":
                return self.file(os.path.join(self.double.state, "files"), "/" + listing, scenario)
            if not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or name.startswith("."):
                return self.reply(404, "no such file\n")
            return self.file(os.path.join(self.double.state, "files", folder, "update"), "/" + name, scenario)
        if kind == "update" and self.command in ("GET", "HEAD"):
            return self.list_file(path, scenario)
        if kind == "p2p" and self.command in ("GET", "HEAD"):
            if path == "/announce":
                return self.announce(query)
            pacer = self.double.seed_pacer if path.startswith("/seed/") else None
            return self.file(p2p_root(self.double.state), path, scenario, pacer)
        if self.extra_routes(kind, path, query, body):  # diff_storage.py
            return
        banner = re.fullmatch(r"/ad/(\d{1,3})\.png", path)
        if kind == "cdn" and self.command in ("GET", "HEAD") and banner:
            return self.reply(200, banner_png(int(banner.group(1))), "image/png", [("Cache-Control", "max-age=3600")])
        if kind in ("cdn", "patch", "patchlite", "editor", "oss1", "oss2") and self.command in ("GET", "HEAD"):
            if kind in ("patch", "patchlite", "editor") and not self.signed(path, query):
                return self.reply(403, "address not signed\n")
            return self.file(os.path.join(self.double.state, "files"), path, scenario)
        if self.server_route(kind, path, query, body):
            return
        self.reply(404, "no such route\n")

    # -- secondary pages: feedback service, update notices --

    def secondary_pages(self, kind, path, query, body):
        """Routes of the feedback form and the update notices; True when answered."""
        if kind == "api":
            for base in FEEDBACK_BASES:
                if path == base + "upload/filename/prefix" and self.command == "GET":
                    self.feedback_prefix(query)
                    return True
                if path == base + "submit" and self.command == "POST":
                    self.feedback_submit(body)
                    return True
        if kind == "www" and self.command in ("GET", "HEAD"):
            st = self.double.news
            if path == BULLETIN_LIST:
                entries = BULLETIN_ENTRIES
                if st.get("bulletin") == "attack":
                    entries = [dict(BULLETIN_ATTACK_ENTRY, moreurl=self.foreign(BULLETIN_ATTACK_ENTRY["moreurl"]))] + entries
                self.reply(200, json.dumps(entries, ensure_ascii=False), "application/json; charset=utf-8")
                return True
            if st.get("remote") == "attack" and path in ("/vrb/remote/privacy.html", "/vrb/remote/children.html"):
                self.reply(200, self.foreign(REMOTE_ATTACK), "text/html; charset=utf-8")
                return True
            if path == "/vrb/wcx/bulletin/attack.html":
                self.reply(200, self.foreign(BULLETIN_ATTACK), "text/html; charset=utf-8")
                return True
            m = re.fullmatch(r"/vrb/wcx/bulletin/([a-z0-9-]+)\.html", path)
            if m and m.group(1) in BULLETIN_NOTICES:
                self.reply(200, BULLETIN_NOTICES[m.group(1)], "text/html; charset=utf-8")
                return True
        return False

    # -- news carousels, advertisement lists, notice dates, user messages --

    def news_route(self, kind, path, query, body):
        """Routes of the main page's news and messages; True when answered."""
        st = self.double.news
        html = "text/html; charset=utf-8"
        if kind == "www" and self.command in ("GET", "HEAD"):
            m = re.fullmatch(r"/vrb/news/(main-)?([a-z]+)\.html", path)
            if m and m.group(1):
                page = {"nojs": NEWS_MAIN_NO_JS, "attack": self.foreign(NEWS_MAIN_ATTACK)}.get(st["main"], NEWS_MAIN)
                self.reply(200, page, html)
                return True
            if m:
                if st["news"] == "attack":
                    self.reply(200, self.foreign(NEWS_ATTACK), html)
                elif st["news"] == "empty":
                    self.reply(200, "<div class=\"nothing\">无</div>", html)
                else:
                    self.reply(200, {"hostile": NEWS_HOSTILE, "prompt": NEWS_PROMPT}.get(st["news"], NEWS_FRAGMENT), html)
                return True
            if path == "/vrb/live/ticket":
                self.reply_json(200, {"code": 0, "data": {"ticket": "T-live-1"}}, query)
                return True
        if kind == "www" and path == "/vrb/wcx/launcher_version.js" and self.command in ("GET", "POST"):
            self.reply(200, st.get("version", NEWS_VERSION), "application/javascript; charset=utf-8")
            return True
        if kind == "fz" and path == "/api/ad/list" and self.command == "GET":
            cb = query.get("callback") or "cb"
            if not re.fullmatch(r"[A-Za-z_$][A-Za-z0-9_$.]*", cb):
                cb = "cb"
            mode = st["ads"]
            if mode == "nosucc":
                text = json.dumps({"succ": False, "data": {}})
            else:
                all_banners = NEWS_BANNERS["hostile" if mode == "hostile" else "normal"]
                wanted = [p for p in query.get("pos", "").split(",") if p]
                text = json.dumps({"succ": True, "data": {p: all_banners.get(p, []) for p in wanted}}, ensure_ascii=False)
            tail = ";top.__pwn='jsonp';" if mode == "trailing" else ";"
            self.reply(200, f"{cb}({text}){tail}", "application/javascript; charset=utf-8")
            return True
        if kind == "api" and path in ("/vrb/msg/api.php", "/vrb/msg/yul.php") and self.command == "POST":
            self.reply_json(200, {"code": 0, "data": st["messages"]})
            return True
        return False

    def foreign(self, text):
        """An attack text with its unrouted host filled in."""
        return text.replace("{F}", self.double.news.get("foreign", "http://127.0.0.1:9"))

    def feedback_prefix(self, query):
        """The upload prefix: sign = md5(timestamp + nonce + key), the
        timestamp in milliseconds within ten minutes of now."""
        ts, nonce, sign = query.get("timestamp", ""), query.get("nonce", ""), query.get("sign", "")
        want = hashlib.md5((ts + nonce + FEEDBACK_KEY).encode()).hexdigest()
        ok = (query.get("project") == "ku" and re.fullmatch(r"[A-Za-z]{6}", nonce) and re.fullmatch(r"\d+000", ts)
              and abs(int(ts) / 1000 - time.time()) < 600 and sign == want)
        if not ok:
            return self.reply_json(403, {"code": -1, "msg": "bad sign"})
        obj = "feedback/%s/%s.png" % (time.strftime("%Y%m%d"), nonce)
        prefix = "https://%s/%s" % (self.double.hosts["oss1"], FEEDBACK_BUCKET)
        self.reply_json(200, {"code": 0, "data": {"put": {"Bucket": FEEDBACK_BUCKET, "Object": obj},
                                                  "sign": hashlib.md5((obj + FEEDBACK_KEY).encode()).hexdigest(),
                                                  "prefix": prefix}})

    def feedback_submit(self, body):
        """A feedback form (url-encoded): project ku, title and description
        required; the log entry gets the fields as `feedback`."""
        fields = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        form = {k: (v if k == "pics" else v[0]) for k, v in fields.items()}
        if self.entry is not None:
            self.entry["feedback"] = form
        if form.get("project") != "ku" or not form.get("title") or not form.get("description"):
            return self.reply_json(400, {"code": -1, "msg": "project, title and description"})
        self.reply_json(200, {"code": 0, "msg": "ok"})

    # -- routes --

    def account_check(self, body):
        """The social site's account check: form fields username, password
        (the lower-case hex MD5 of the password) and nologin."""
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                           keep_blank_values=True).items()}
        user, digest = form.get("username", ""), form.get("password", "")
        if not user or not digest:
            return self.reply_json(200, {"code": 401})
        captcha = self.captcha_check(form)
        if captcha is not None:
            return self.reply_json(200, captcha)
        account = DEMO_ACCOUNTS.get(user.lower())
        if account is None:
            return self.reply_json(200, {"code": 420})
        if account.get("locked"):
            return self.reply_json(200, {"code": 422})
        if account.get("throttled"):
            return self.reply_json(200, {"code": 412})
        if digest != hashlib.md5(account["password"].encode()).hexdigest():
            return self.reply_json(200, {"code": 460})
        return self.reply_json(200, {"code": 0, "data": {
            "GlpInfo": {"account_risk": account.get("risk", ""), "env_risk": ""},
            "MBInfo": {"otp": account.get("otp", 0)},
            "MdInfo": [{"NickName": account["nick"], "Avatar": ""}]}})

    def captcha_verify(self, body):
        """The captcha provider's verification (its own frame calls it): a
        token for the user at once, or first a challenge for accounts that
        need one (answer "pass" solves it)."""
        try:
            req = json.loads(body.decode("utf-8"))
            user = str(req.get("user", "")).lower()
            answer = str(req.get("answer", ""))
        except (ValueError, UnicodeDecodeError, AttributeError):
            return self.reply_json(400, {"code": -1})
        if DEMO_ACCOUNTS.get(user, {}).get("challenge") and answer != "pass":
            return self.reply_json(200, {"challenge": 1})
        token = os.urandom(12).hex()
        with self.double.lock:
            self.double.captcha_tokens[token] = {"user": user, "time": time.time(), "used": False}
        return self.reply_json(200, {"token": token})

    def captcha_check(self, form):
        """None when the check carries a fresh token of the captcha provider
        for this user and a valid signature; else the answer to give."""
        token = form.get("validate", "")
        if not token:
            return {"code": 428, "msg": "请先完成安全验证"}
        with self.double.lock:
            t = self.double.captcha_tokens.get(token)
            ok = (t is not None and not t["used"] and t["user"] == form.get("username", "").lower()
                  and time.time() - t["time"] < CAPTCHA_TOKEN_LIFE)
            if t is not None:
                t["used"] = True
        if not ok:
            return {"code": 428, "msg": "安全验证已失效，请重新验证"}
        stamp = form.get("time", "")
        key = bytes.fromhex(CAPTCHA_KEY).decode("latin-1")
        want = hashlib.sha1((form.get("username", "") + key + stamp).encode("utf-8")).hexdigest()
        if (form.get("product") != CAPTCHA_PRODUCT or not re.fullmatch(r"\d{1,15}", stamp)
                or abs(int(stamp) / 1000 - time.time()) > 600 or form.get("skey") != want):
            return {"code": 401}
        return None

    def sink(self, body, query):
        """Takes any post and answers (and logs) what it understood of the body."""
        ctype = self.headers.get("Content-Type") or ""
        parsed = {"type": ctype.split(";")[0].strip().lower(), "length": len(body),
                  "declared": self.headers.get("Content-Length")}
        if parsed["type"] == "multipart/form-data":
            parsed["parts"] = parse_multipart(body, ctype)
        elif parsed["type"] == "application/json":
            try:
                parsed["json"] = json.loads(body.decode("utf-8"))
            except ValueError:
                parsed["json"] = None
        elif parsed["type"] == "application/x-www-form-urlencoded":
            parsed["fields"] = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                                          keep_blank_values=True).items()}
        if self.entry is not None:
            self.entry["parsed"] = parsed
        status = int(query.get("status") or 200)
        if query.get("empty"):
            return self.reply(status, b"")
        return self.reply_json(status, parsed)

    def report(self, body):
        ts, token = self.headers.get("timestamp", ""), self.headers.get("token", "")
        want = hashlib.md5((ts + self.double.salt).encode()).hexdigest()
        try:
            doc = json.loads(body.decode("utf-8"))
            ok = isinstance(doc, dict) and "gather" in doc and "game" in doc
        except (ValueError, UnicodeDecodeError):
            ok = False
        if not ok:
            return self.reply_json(400, {"code": -2, "msg": "body is not a report"})
        if token != want:
            return self.reply_json(403, {"code": -1, "msg": "bad token"})
        self.reply_json(200, {"code": 0})

    def dump_upload(self, body):
        """A multipart form with one file part "file"; the analysis answered is
        "analysis: " and the dump's first 200 bytes as text."""
        if (self.headers.get("Brindle-Authorize-Type") != "token"
                or self.headers.get("Brindle-Access-Token") != self.double.dump_token):
            return self.reply(403, "bad access token\n")
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data") or "boundary=" not in ctype:
            return self.reply(400, "not a form\n")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
        parts = [p for p in message.iter_parts() if p.get_param("name", header="content-disposition") == "file"]
        if len(parts) != 1 or not parts[0].get_filename():
            return self.reply(400, "no file part\n")
        data = parts[0].get_payload(decode=True) or b""
        if self.entry is not None:
            self.entry["upload"] = {"filename": parts[0].get_filename(), "size": len(data),
                                    "md5": hashlib.md5(data).hexdigest()}
        self.reply(200, "analysis: " + data[:200].decode("utf-8", "replace"))

    def token(self, query):
        given = query.get("url")
        if not given:
            return self.reply_json(200, {"code": -1, "msg": "no url"})
        parts = urllib.parse.urlsplit(given)
        ts = str(int(time.time()))
        key = f"{ts}-{self.double.sign(parts.path, ts)}"
        sep = "&" if parts.query else "?"
        signed = given + sep + "auth_key=" + key
        # As a JSON encoder of the service writes it: slashes escaped, "url" last.
        text = '{"code":0,"msg":"ok","url":%s}' % json.dumps(signed).replace("/", "\\/")
        self.reply(200, text, "application/json; charset=utf-8")

    def announce(self, query):
        """A tracker: remembers the announcing peer (by its address and the
        port it gives) and answers the other peers of the torrent, compact."""
        raw = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True,
                                    encoding="latin-1")
        ih = raw.get("info_hash", [""])[0].encode("latin-1")
        if len(ih) != 20:
            return self.reply(200, b"d14:failure reason12:no info hashe", "text/plain")
        try:
            port = int(raw.get("port", ["0"])[0])
        except ValueError:
            port = 0
        event = raw.get("event", [""])[0]
        ip = self.client_address[0]
        now = time.time()
        with self.double.lock:
            peers = self.double.peers.setdefault(ih, {})
            for p in [p for p, t in peers.items() if now - t > 120]:
                del peers[p]
            if event == "stopped":
                peers.pop((ip, port), None)
            elif 0 < port < 65536:
                peers[(ip, port)] = now
            others = [p for p in peers if p != (ip, port)][:50]
        compact = b"".join(socket.inet_aton(i) + struct.pack(">H", p) for i, p in others)
        body = seedkit.bencode({"interval": 2, "min interval": 1, "peers": compact})
        self.reply(200, body, "text/plain")

    # -- server lists, reservations, roles and the publisher's site ------------
    # (the server picker and the main game's page utilities; their answers are
    # set through POST /_servers)

    def server_route(self, kind, path, query, body):
        """Routes of the server picker's services; True when answered."""
        d = self.double
        st = d.servers
        if kind == "www" and self.command in ("GET", "HEAD"):
            self.file(os.path.join(d.state, "files", "site"), path, None)
            return True
        if kind != "api":
            return False
        if path == "/wcx-vrb-reserve-server/server/list" and self.command == "GET":
            which = "dno" if query.get("type") == "tidewake" else "reserve"
            self.reply_json(200, {"code": 0, "data": st.get(which) or {"isopen": False, "list": []}}, query)
            return True
        if path == "/wcx-vrb-reserve-server/time-infos" and self.command == "GET":
            if st.get("timeInfos") is None:
                self.reply(404, "no time settings\n")
            else:
                self.reply_json(200, {"code": 0, "data": st["timeInfos"]}, query)
            return True
        if path == "/file_mg/public/wcx/server_yuyue/status" and self.command == "GET":
            self.reply_json(200, {"code": 0, "data": st.get("status")}, query)
            return True
        if path.startswith(CHECKCODE_PATH) and self.command == "GET":
            phone = path[len(CHECKCODE_PATH):]
            ok = re.fullmatch(r"\d{5,15}", phone) is not None
            answer = st.get("checkcode") or {"code": 1 if ok else -1, "msg": "验证码已发送" if ok else "手机号码有误"}
            self.reply_json(200, answer, query)
            return True
        if path == "/file_mg/public/wcx/server_yuyue/submit" and self.command == "POST":
            self.reply_json(200, st.get("submit") or {"code": 1, "msg": "预约成功", "giftCode": "GIFT-0001"}, query)
            return True
        if path == "/vrb/queryrole" and self.command == "POST":
            roles = st.get("roles")
            self.reply(200, json.dumps(roles if roles is not None else [], ensure_ascii=False),
                       "application/json; charset=utf-8")
            return True
        return False

    def signed(self, path, query):
        key = query.get("auth_key", "")
        m = re.fullmatch(r"(\d+)-([0-9a-f]{32})", key)
        return bool(m) and self.double.sign(path, m.group(1)) == m.group(2)

    def list_file(self, path, scenario):
        name = path.lstrip("/")
        if name not in LIST_FILES:
            return self.reply(404, "no such list\n")
        with open(os.path.join(self.double.state, "update", name), "rb") as f:
            plain = f.read()
        wants_gzip = "gzip" in (self.headers.get("Accept-Encoding") or "")
        mode = (scenario or {}).get("mode") or ("gzip" if wants_gzip else "plain")
        if mode not in LIST_MODES:
            mode = "gzip"
        packed = gzip.compress(plain, mtime=0)
        if mode == "plain":
            return self.reply(200, plain)
        if mode == "notgzip":
            body = plain
        elif mode == "truncated":
            body = packed[:len(packed) // 2]
        elif mode == "corrupt":
            body = bytearray(packed)
            for i in range(12, len(body) - 8, 7):
                body[i] ^= 0x5A
            body = bytes(body)
        else:
            body = packed
        self.reply(200, body, "text/plain", headers=[("Content-Encoding", "gzip")])

    def file(self, base, path, scenario, pacer=None):
        full = os.path.normpath(os.path.join(base, path.lstrip("/")))
        if not full.startswith(base + os.sep) or not os.path.isfile(full):
            return self.reply(404, "no such file\n")
        size = os.path.getsize(full)
        start, end, status = 0, size - 1, 200
        headers = [("Accept-Ranges", "bytes")]
        rng = self.headers.get("Range")
        if rng:
            r = parse_range(rng, size)
            if r == "bad":
                return self.reply(416, "", headers=[("Content-Range", f"bytes */{size}")])
            if r:
                start, end = r
                status = 206
                headers.append(("Content-Range", f"bytes {start}-{end}/{size}"))
        length = end - start + 1 if size else 0
        mode = (scenario or {}).get("mode")
        if mode == "truncate":
            self.close_connection = True
        # pages of the site host show as pages (a layer may load one)
        ctype = "text/html; charset=utf-8" if full.endswith(".html") else "application/octet-stream"
        self.begin(status, [("Content-Type", ctype), ("Content-Length", str(length)),
                            *headers])
        if self.command == "HEAD":
            return
        remaining = length // 2 if mode == "truncate" else length
        rate = int(scenario.get("rate", 0)) if mode == "slow" else 0
        if rate:
            # A slow scenario paces this answer alone, ten steps a second.
            pacer = Pacer(rate, max(1, rate // 10))
        with open(full, "rb") as f:
            f.seek(start)
            while remaining > 0:
                data = f.read(min(CHUNK, remaining))
                if not data:
                    break
                if pacer:
                    pacer.send(self.paced_write, data)
                else:
                    self.wfile.write(data)
                    self.sent(len(data))
                remaining -= len(data)

    # -- control --

    def control(self, path, query, body):
        d = self.double
        if path == "/_health":
            return self.reply(200, "ok\n")
        if path == "/_log" and self.command == "GET":
            since = int(query.get("since", 0) or 0)
            with d.lock:
                entries = [dict(e) for e in d.log if e["seq"] > since]
                last = d.seq
            return self.reply_json(200, {"last": last, "requests": entries})
        if path == "/_log" and self.command == "DELETE":
            with d.lock:
                d.log.clear()
            return self.reply_json(200, {"code": 0})
        if path == "/_scenario" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                assert isinstance(s, dict) and "mode" in s
            except (ValueError, AssertionError, UnicodeDecodeError):
                return self.reply_json(400, {"code": -1, "msg": "a JSON object with a mode"})
            with d.lock:
                d.scenario_ids += 1
                s["id"] = d.scenario_ids
                d.scenarios.insert(0, s)
            return self.reply_json(200, {"code": 0})
        if path == "/_scenario" and self.command == "DELETE":
            # ?path= lifts only the scenarios of that path; the others stay.
            only = query.get("path")
            with d.lock:
                if only:
                    d.scenarios[:] = [s for s in d.scenarios if s.get("path", "*") != only]
                else:
                    d.scenarios.clear()
                d.dropped.notify_all()
            return self.reply_json(200, {"code": 0})
        # What the tests steer (scenarios not yet spent, the picker's
        # services, the news, the dump advice): read as one object, and put
        # back as it was read, so a test kit can return to a baseline.
        if path == "/_state" and self.command == "GET":
            with d.lock:
                state = {"scenarios": [s for s in d.scenarios if s.get("times", 1) > 0],
                         "servers": d.servers, "news": d.news,
                         "advice": d.dump_advice.decode("utf-8", "replace")}
                text = json.dumps(state, sort_keys=True, ensure_ascii=False)
            return self.reply(200, text + "\n")
        if path == "/_state" and self.command == "PUT":
            try:
                s = json.loads(body.decode("utf-8"))
                assert isinstance(s, dict) and isinstance(s["scenarios"], list)
                assert isinstance(s["servers"], dict) and isinstance(s["news"], dict)
                assert isinstance(s["advice"], str)
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError):
                return self.reply_json(400, {"code": -1, "msg": "scenarios, servers, news and advice"})
            with d.lock:
                d.scenarios[:] = s["scenarios"]
                d.servers = s["servers"]
                d.news = s["news"]
                d.dump_advice = s["advice"].encode("utf-8")
                d.dropped.notify_all()
            return self.reply_json(200, {"code": 0})
        if path == "/_advice" and self.command == "POST":
            d.dump_advice = body
            return self.reply_json(200, {"code": 0})
        if path == "/_file" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                name, size = str(s["name"]), int(s["size"])
                assert re.fullmatch(r"[A-Za-z0-9_.-]+", name) and 0 <= size <= (4 << 30)
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
                return self.reply_json(400, {"code": -1, "msg": "name and size"})
            return self.reply_json(200, make_big_file(d.state, name, size, int(s.get("seed", 1))))
        if path == "/_selfupdate" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                assert isinstance(s, dict) and os.path.isdir(str(s["tree"])) and os.path.isfile(str(s["updater"]))
                assert re.fullmatch(r"[0-9.]+", str(s["version"])) and re.fullmatch(r"[0-9.]+", str(s["cef"]))
                assert not s.get("diff_from") or os.path.isfile(str(s["diff_from"]))
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
                return self.reply_json(400, {"code": -1, "msg": "version, cef, tree and updater"})
            with d.lock:
                answer = make_self_update(d.state, s)
            return self.reply_json(200, answer)
        if path == "/_hotpatch" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                assert isinstance(s, dict) and re.fullmatch(r"[0-9]+", str(s["revision"]))
                assert isinstance(s["lua"], str) and isinstance(s["js"], str)
                assert s.get("break", "") in ("", "unsigned", "wrongkey", "truncated")
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
                return self.reply_json(400, {"code": -1, "msg": "revision, lua, js and break"})
            with d.lock:
                answer = make_hot_patch(d.state, s)
            return self.reply_json(200, answer)
        # -- a new version of the main game published on the update host --
        if path == "/_publish" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                version = str(s["version"])
                assert re.fullmatch(r"\d\d-\d\d-\d\d-\d\d-\d\d", version)
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
                return self.reply_json(400, {"code": -1, "msg": "version dd-dd-dd-dd-dd"})
            return self.reply_json(200, publish_version(d.state, version))
        if path == "/_servers" and self.command == "POST":
            try:
                spec = json.loads(body or b"{}")
            except ValueError:
                return self.reply(400, "not JSON\n")
            if not isinstance(spec, dict):
                return self.reply(400, "not an object\n")
            with d.lock:
                d.servers.update(spec)
            return self.reply_json(200, {"keys": sorted(d.servers)})
        if path == "/_news" and self.command == "POST":
            try:
                spec = json.loads(body or b"{}")
                assert isinstance(spec, dict)
                assert spec.get("news", "normal") in ("normal", "hostile", "empty", "attack", "prompt")
                assert spec.get("ads", "normal") in ("normal", "hostile", "nosucc", "trailing")
                assert spec.get("main", "normal") in ("normal", "nojs", "attack")
                assert spec.get("bulletin", "normal") in ("normal", "attack")
                assert spec.get("remote", "normal") in ("normal", "attack")
                # The attacks' unrouted host is on loopback too.
                assert re.fullmatch(r"http://127\.\d+\.\d+\.\d+:\d+", spec.get("foreign", "http://127.0.0.1:9"))
                assert isinstance(spec.get("messages", []), list) and isinstance(spec.get("version", ""), str)
            except (ValueError, AssertionError):
                return self.reply_json(400, {"code": -1, "msg": "news, ads, main, bulletin, remote, messages, version"})
            with d.lock:
                if spec.pop("reset", False):
                    d.news = default_news()
                d.news.update(spec)
            return self.reply_json(200, {"keys": sorted(d.news)})
        if path == "/_game" and self.command == "POST":
            try:
                s = json.loads(body.decode("utf-8"))
                name, size, count = str(s["name"]), int(s["size"]), int(s.get("files", 4))
                assert re.fullmatch(r"gen-[a-z0-9-]+", name) and 0 < size <= (4 << 30) and 1 <= count <= 64
                assert size >= count
            except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
                return self.reply_json(400, {"code": -1, "msg": "name gen-*, size and files"})
            return self.reply_json(200, make_big_game(d.state, name, size, count, int(s.get("seed", 1))))
        if path in ("/_objects", "/_put"):  # diff_storage.py
            return self.extra_control(path, body)
        self.reply(404, "no such control route\n")


def publish_version(state, version):
    """The update host's list of the main game (update/clienti_data.xml)
    names `version` as the latest; the updater double reads it from there.
    With the playable game, the version also gets its patch package from the
    release before it: update/patch_<old>_<new>/ holds the files that changed
    (Data/ui.pak, new bytes of the version), which the updater double copies
    into the home; the release folder (the repair reference) follows."""
    path = os.path.join(state, "update", "clienti_data.xml")
    text = '<seed>\n<Version value="%s"/>\n<TotalSizeKB value="1234"/>\n<DownloadSizeKB value="56"/>\n</seed>\n' % version
    answer = {"code": 0, "list": "/clienti_data.xml", "file": path, "version": version}
    release = release_dir(state)
    if os.path.isdir(release):
        with open(os.path.join(release, "version.txt"), "rb") as f:
            old = f.read().decode("ascii", "replace").strip()
        package = os.path.join(state, "update", "patch_%s_%s" % (old, version))
        changed = {"Data/ui.pak": demo_bytes("ui.pak " + version, 300000 + int(version[-2:]))}
        shutil.rmtree(package, ignore_errors=True)
        for rel, data in changed.items():
            for base in (package, release):
                os.makedirs(os.path.dirname(os.path.join(base, rel)), exist_ok=True)
                with open(os.path.join(base, rel), "wb") as f:
                    f.write(data)
        with open(os.path.join(release, "version.txt"), "wb") as f:
            f.write(version.encode() + b"\r\n")
        answer.update({"package": package, "changed": {rel: hashlib.md5(d).hexdigest() for rel, d in changed.items()},
                       "release": release})
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
    return answer


def make_big_file(state, name, size, seed):
    """files/gen/<name>: `size` bytes made of one 1 MiB random block repeated
    with a changing counter, quick to write; its MD5 is returned."""
    path = os.path.join(state, "files", "gen", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = bytearray(demo_bytes(seed, CHUNK))
    md5 = hashlib.md5()
    tmp = path + ".tmp%d" % threading.get_ident()
    with open(tmp, "wb") as f:
        left, n = size, 0
        while left > 0:
            block[0:8] = n.to_bytes(8, "little")
            part = bytes(block[:min(CHUNK, left)])
            f.write(part)
            md5.update(part)
            left -= len(part)
            n += 1
    os.replace(tmp, path)
    return {"code": 0, "path": "/gen/" + name, "size": size, "md5": md5.hexdigest()}


def is_loopback_address(host):
    try:
        return ipaddress.ip_address(host) in ipaddress.ip_network("127.0.0.0/8")
    except ValueError:
        return False


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the request's own thread (first read).
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one (default)")
    ap.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on (127.0.0.0/8)")
    ap.add_argument("--state", default=os.path.join(ROOT, "out", "services-state"),
                    help="folder for the authority, certificate and catalogue (made at first start)")
    ap.add_argument("--report-salt", default=DEFAULT_REPORT_SALT,
                    help="salt of the gather-log report token")
    ap.add_argument("--dump-token", default=DEFAULT_DUMP_TOKEN,
                    help="access token the dump service expects")
    ap.add_argument("--game-programs", default=None,
                    help="the game program double: the main game's demo game ships it (an installed copy is playable)")
    ap.add_argument("--seed-rate", type=int, default=0, metavar="BYTES",
                    help="the editions' downloads (web seeds under /seed/) at most BYTES per second, "
                         "all connections together, so that an install's progress can be watched; "
                         "0: no cap (default)")
    ap.add_argument("--hosts-from", default=os.path.join(ROOT, "ui", "lua", "init.lua"),
                    help="script holding the SERVICE_HOSTS table")
    args = ap.parse_args()
    if not ipaddress.ip_address(args.bind) in ipaddress.ip_network("127.0.0.0/8"):
        sys.exit("the services double listens on loopback only")
    state = os.path.abspath(args.state)
    prepare_state(state)
    if args.game_programs:
        import fcntl
        with open(os.path.join(state, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            make_playable_game(state, os.path.abspath(args.game_programs))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(state, "chain.pem"), os.path.join(state, "server.key"))
    if args.seed_rate < 0:
        sys.exit("--seed-rate: bytes per second, 0 or more")
    Handler.double = Double(state, args.report_salt, read_service_hosts(args.hosts_from), args.dump_token,
                            args.seed_rate)
    server = Server((args.bind, args.port), Handler, context)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    host, port = server.server_address[:2]
    print(f"address={host}:{port}", flush=True)
    print(f"ca={os.path.join(state, 'ca.pem')}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
