/*
 * Client of the object-storage service: finds the service's edge nodes,
 * uploads one file in chunks to the best node, resumes an interrupted upload
 * from the offset the service reports, retries server errors on the same node
 * and then on the next ones, and keeps its resume state in local storage so
 * that a reopened page continues where the last one stopped.
 *
 *   var up = new Uploader({ onError: fn, onProgress: fn });
 *   up.addFile(file, function (record) { ... });
 *   up.upload({ bucketName: 'b', objectName: 'o', token: 't', trunkSize: 131072 }, function (record) { ... });
 *
 * Needs jQuery and the crypto-js MD5 (window.CryptoJS).
 */
(function (window) {
  'use strict';
  var $ = window.jQuery;
  var KIB = 1024;
  var LOOKUP_TIMEOUT = 30000;

  var DEFAULTS = {
    urlDns: 'https://oss1.quill-marsh.example/lbs',
    retryCount: 2,
    fileInputID: 'fileInput',
    timeout: 50000,
    onError: function (error) { window.console.log('upload error', error); },
    onProgress: function (file) { window.console.log('upload', file.status, file.progress); }
  };

  // Local storage that may be missing or full: failures are ignored.
  var store = {
    get: function (k) { try { return window.localStorage.getItem(k); } catch (e) { return null; } },
    set: function (k, v) { try { window.localStorage.setItem(k, v); } catch (e) { /* resume state is optional */ } },
    remove: function (k) { try { window.localStorage.removeItem(k); } catch (e) { /* as above */ } }
  };

  // The file's key: name, size and modification time, so that two different
  // files of the same name and size never share resume state.
  function fileKeyOf(file) {
    var text = file.name + ':' + file.size + ':' + (file.lastModified || 0);
    return window.CryptoJS.MD5(window.CryptoJS.enc.Utf8.parse(text)).toString();
  }

  function given(v) { return v === 0 || !!v; }
  function is5xx(status) { return status >= 500 && status < 600; }
  function parseAnswer(text) {
    try {
      var v = JSON.parse(text);
      if (v !== null && typeof v === 'object') return v;
    } catch (e) { /* below */ }
    return { errMsg: '未知错误' };
  }

  function Uploader(options) {
    if (!(this instanceof Uploader)) return new Uploader(options);
    this.options = $.extend({}, DEFAULTS, options || {});
    this.version = '1.0';
    this.uploadFile = null;
    this.edgeNodeList = null;
    this.dnsRetryCount = 0;
    this.uTRetryCount = this.options.retryCount;
    this.gORetryCount = this.options.retryCount;
    this.gDRetryCount = this.options.retryCount;
  }

  Uploader.prototype.setInputEnabled = function (on) {
    $('#' + this.options.fileInputID).prop('disabled', !on);
  };

  Uploader.prototype.objectUrl = function (param) {
    return param.serveIp + '/' + param.bucketName + '/' + encodeURIComponent(String(param.objectName));
  };

  Uploader.prototype.addFile = function (file, callback) {
    var key = fileKeyOf(file);
    var stored = store.get(key + '_progress');
    this.uploadFile = { fileKey: key, file: file, fileName: file.name, status: 0,
                        progress: stored !== null ? stored : '0', xhr: null };
    store.set(key + '_created', String(Date.now()));
    if (callback) callback(this.uploadFile);
  };

  Uploader.prototype.getFile = function (fileKey) {
    return { progress: store.get(fileKey + '_progress'), context: store.get(fileKey + '_context'),
             created: store.get(fileKey + '_created') };
  };

  Uploader.prototype.clearStorage = function (fileKey) {
    ['_progress', '_context', '_created'].forEach(function (s) { store.remove(fileKey + s); });
  };

  Uploader.prototype.createAjax = function () { return new window.XMLHttpRequest(); };

  Uploader.prototype.upload = function (param, callback) {
    var self = this, o = this.options;
    param = param || {};
    if (!given(param.bucketName)) return o.onError({ errMsg: '桶名不能为空' });
    if (!given(param.objectName)) return o.onError({ errMsg: '对象名不能为空' });
    if (!param.token) return o.onError({ errMsg: '上传凭证不能为空' });
    var record = this.uploadFile;
    if (!record) return o.onError({ errMsg: '未选择需上传的文件' });
    var trunkSize = param.trunkSize || 128 * KIB;
    record.paused = false;
    this.getDNS(param.bucketName, function (nodes) {
      if (!nodes || !nodes.length) return o.onError({ errMsg: '暂无边缘节点' });
      self.dnsRetryCount = 0;
      var p = $.extend({}, param, { serveIp: nodes[0], fileKey: record.fileKey });
      self.getOffset(p, function (offset) {
        self.uploadTrunk(p, { file: record.file, fileKey: record.fileKey, offset: offset, trunkSize: trunkSize,
                              trunkEnd: offset + trunkSize, context: '' }, callback);
      });
    });
  };

  Uploader.prototype.getDNS = function (bucketName, callback) {
    var self = this, o = this.options;
    if (this.edgeNodeList && this.edgeNodeList.length) return callback(this.edgeNodeList);
    $.ajax({ url: o.urlDns, type: 'GET', dataType: 'json', timeout: LOOKUP_TIMEOUT,
             data: { version: this.version, bucketname: given(bucketName) ? bucketName : '' } })
      .done(function (res) {
        if (res && res.code) return o.onError(res);
        self.gDRetryCount = o.retryCount;
        self.edgeNodeList = (res && $.isArray(res.upload)) ? res.upload : [];
        callback(self.edgeNodeList);
      })
      .fail(function (xhr) {
        if (is5xx(xhr.status) && self.gDRetryCount > 0) {
          self.gDRetryCount--;
          return self.getDNS(bucketName, callback);
        }
        self.gDRetryCount = o.retryCount;
        o.onError(xhr.responseText);
      });
  };

  Uploader.prototype.getOffset = function (param, callback) {
    var self = this, o = this.options;
    var context = store.get(param.fileKey + '_context');
    if (!context) return callback(0);
    $.ajax({ url: this.objectUrl(param) + '?uploadContext', type: 'GET', dataType: 'json', timeout: LOOKUP_TIMEOUT,
             data: { version: this.version, context: context }, headers: { 'x-quby-token': param.token } })
      .done(function (res) {
        if (res && res.errCode) return o.onError(res);
        self.gORetryCount = o.retryCount;
        callback(Number(res && res.offset) || 0);
      })
      .fail(function (xhr) {
        if (is5xx(xhr.status) && self.gORetryCount > 0) {
          self.gORetryCount--;
          return self.getOffset(param, callback);
        }
        if (xhr.status === 404) self.clearStorage(param.fileKey);
        self.gORetryCount = o.retryCount;
        o.onError(xhr.responseText);
      });
  };

  Uploader.prototype.uploadTrunk = function (param, trunkData, callback) {
    var self = this, o = this.options, record = this.uploadFile;
    var file = trunkData.file, key = trunkData.fileKey, size = file.size;
    var storedContext = store.get(key + '_context');
    var context = storedContext || trunkData.context || '';
    var end = Math.min(trunkData.trunkEnd, size);
    var url = this.objectUrl(param) + '?offset=' + trunkData.offset +
              '&complete=' + (trunkData.trunkEnd >= size ? 'true' : 'false') +
              '&context=' + encodeURIComponent(context) + '&version=' + encodeURIComponent(this.version);
    // Continues on `p` (a node) from the offset the service reports there.
    function resumeOn(p) {
      self.getOffset(p, function (offset) {
        self.uploadTrunk(p, { file: file, fileKey: key, offset: offset, trunkSize: trunkData.trunkSize,
                              trunkEnd: offset + trunkData.trunkSize, context: store.get(key + '_context') || '' },
                         callback);
      });
    }
    if (!record.xhr) record.xhr = this.createAjax();
    var xhr = record.xhr;
    xhr.open('POST', url, true);
    xhr.timeout = o.timeout;
    xhr.setRequestHeader('x-quby-token', param.token);
    xhr.setRequestHeader('Content-Type', 'image/jpeg');
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable) return o.onError({ errMsg: '浏览器不支持进度事件' });
      var ratio = size ? Math.min(1, (trunkData.offset + e.loaded) / size) : 1;
      record.progress = (ratio * 100).toFixed(2);
      store.set(key + '_progress', record.progress);
      if (ratio < 1) {
        record.status = 1;
        self.setInputEnabled(false);
      } else {
        record.status = 2;
        self.setInputEnabled(true);
      }
      o.onProgress(record);
    };
    xhr.ontimeout = function () { record.timedOut = true; };
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      var status = xhr.status, res = parseAnswer(xhr.responseText);
      // The next request starts once this one's handler has returned (the
      // request object is reused).
      window.setTimeout(function () {
        if (status === 200) {
          if (size === 0) {
            record.status = 2;
            record.progress = (100).toFixed(2);
          }
          if (res.context) store.set(key + '_context', res.context);
          var next = Number(res.offset);
          if (next < size) {
            return self.uploadTrunk(param, { file: file, fileKey: key, offset: next, trunkSize: trunkData.trunkSize,
                                             trunkEnd: next + trunkData.trunkSize,
                                             context: storedContext || res.context || '' }, callback);
          }
          record.status = 2;
          self.setInputEnabled(true);
          self.clearStorage(key);
          if (callback) callback(record);
          return;
        }
        if (is5xx(status)) {
          if (self.uTRetryCount > 0) {
            self.uTRetryCount--;
            return resumeOn(param);
          }
          var nodes = self.edgeNodeList || [];
          if (self.dnsRetryCount + 1 < nodes.length) {
            self.uTRetryCount = o.retryCount;
            self.dnsRetryCount++;
            return resumeOn($.extend({}, param, { serveIp: nodes[self.dnsRetryCount] }));
          }
          self.dnsRetryCount = 0;
          self.setInputEnabled(true);
          self.clearStorage(key);
          return o.onError({ errCode: res.errCode, errMsg: res.errMsg });
        }
        self.setInputEnabled(true);
        if (status !== 0) {
          self.clearStorage(key);
          return o.onError({ errCode: res.errCode, errMsg: res.errMsg });
        }
        if (record.paused) return window.console.log('上传已暂停');
        // No answer at all (time-out, connection lost): the resume state stays.
        var why = record.timedOut ? '上传超时' : '网络连接失败';
        record.timedOut = false;
        o.onError({ errMsg: why });
      }, 0);
    };
    xhr.send(file.slice(trunkData.offset, end));
  };

  Uploader.prototype.pauseUpload = function () {
    var o = this.options, record = this.uploadFile;
    if (!record) return o.onError({ errMsg: '未选择需上传的文件' });
    if (!record.xhr) return o.onError({ errMsg: '当前文件未开始上传' });
    if (record.status === 2) return o.onError({ errMsg: '当前文件已完成上传' });
    record.paused = true;
    record.xhr.abort();
    this.setInputEnabled(true);
  };

  window.Uploader = Uploader;
})(window);
