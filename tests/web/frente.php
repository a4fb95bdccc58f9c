<?php
// The tests' front script: says what PHP received, and behaves as a query asks.
if (isset($_GET['contar'])) { file_put_contents($_GET['contar'], "x", FILE_APPEND); }
if (isset($_GET['dormir'])) { usleep((int)$_GET['dormir'] * 1000); }
if (isset($_GET['error'])) { error_log("registro de PHP"); }
if (isset($_GET['estado'])) { http_response_code((int)$_GET['estado']); }
if (isset($_GET['ir'])) { header('Location: ' . $_GET['ir']); }
if (isset($_GET['resumen'])) {
  $cuerpo = file_get_contents('php://input');
  echo strlen($cuerpo) . ' ' . md5($cuerpo) . ' ' . $_SERVER['CONTENT_LENGTH'];
  exit;
}
if (isset($_GET['forjar'])) {
  // A declared length shorter than what follows: the rest would pose as a second answer.
  header('Content-Length: 2');
  echo "ab" . "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforjada";
  exit;
}
if (isset($_GET['corto'])) {
  header('Content-Length: 100');
  header('Connection: close');
  echo "corto";
  exit;
}
if (isset($_GET['enmarcado'])) {
  // Framing of PHP's own that the front must not pass on.
  header('Transfer-Encoding: chunked');
  header('Connection: close');
  header('Keep-Alive: timeout=1');
  echo "enmarcado";
  exit;
}
if (isset($_GET['grande'])) {
  header('Content-Type: application/octet-stream');
  $trozo = str_repeat('0123456789abcdef', 4096);
  for ($i = 0; $i < (int)$_GET['grande']; $i++) { echo $trozo; flush(); }
  exit;
}
header('Content-Type: application/json');
$claves = ['POS_DATOS', 'SCRIPT_FILENAME', 'SCRIPT_NAME', 'DOCUMENT_ROOT', 'DOCUMENT_URI', 'REQUEST_URI',
  'QUERY_STRING', 'REQUEST_METHOD', 'SERVER_PROTOCOL', 'SERVER_NAME', 'SERVER_PORT', 'GATEWAY_INTERFACE',
  'REMOTE_ADDR', 'CONTENT_TYPE', 'CONTENT_LENGTH', 'HTTPS', 'HTTP_HOST', 'HTTP_X_DOBLE', 'HTTP_POS_DATOS',
  'HTTP_PROXY', 'HTTP_X_FORWARDED_FOR'];
$r = [];
foreach ($claves as $k) { if (isset($_SERVER[$k])) { $r[$k] = $_SERVER[$k]; } }
$r['cuerpo'] = file_get_contents('php://input');
echo json_encode($r);
