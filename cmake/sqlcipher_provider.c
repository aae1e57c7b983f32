/* The SQLCipher library as one unit, with its OpenSSL crypto provider made cheaper per page.
 *
 * Every page SQLCipher writes costs a random IV, an AES-256-CBC encryption and an HMAC-SHA512;
 * every page it reads, a decryption and the HMAC again. The stock provider also looked the
 * algorithms up in OpenSSL's provider store on every page (EVP_MAC_fetch, and an implicit fetch
 * behind EVP_aes_256_cbc()), and took a global mutex around each RAND_bytes call: together about
 * 40 % of the crypto time of a small commit, under the writer's lock.
 *
 * This provider keeps the same algorithms, keys and page layout, so vaults are byte-compatible
 * both ways; only the per-page overhead goes:
 *   - the digests and AES are fetched once, when the provider is registered;
 *   - random bytes come from a per-thread pool refilled by RAND_bytes, 4 KiB at a time, without
 *     the mutex (OpenSSL's generator is thread-safe). Bytes are wiped from the pool as they are
 *     handed out, and a forked child drops its copy of the pool so it never reuses the parent's.
 * Keys are still set up per page and their contexts freed (and wiped by OpenSSL) right after, as
 * in the stock provider, so no key schedule outlives the page it was used for.
 *
 * If the fetches fail, the stock provider stays in use. */
#include TOVREL_SQLCIPHER_AMALGAMATION /* the patched copy in the build tree */

#include <pthread.h>

#define TOVREL_RANDOM_POOL 4096

static EVP_MD* tovrel_digest[3] = {NULL, NULL, NULL}; /* by SQLCIPHER_HMAC_SHA1/256/512 */
static EVP_CIPHER* tovrel_aes = NULL;
static int tovrel_atfork_registered = 0;

static __thread unsigned char tovrel_pool[TOVREL_RANDOM_POOL];
static __thread int tovrel_pool_left = 0;

static void tovrel_provider_free(void) {
  int i;
  for (i = 0; i < 3; i++) {
    EVP_MD_free(tovrel_digest[i]);
    tovrel_digest[i] = NULL;
  }
  EVP_CIPHER_free(tovrel_aes);
  tovrel_aes = NULL;
}

/* Runs in the child of a fork, on the thread that forked: the rest of the pool is the parent's
   next IVs, so the child starts a pool of its own. */
static void tovrel_forget_pool(void) {
  OPENSSL_cleanse(tovrel_pool, sizeof(tovrel_pool));
  tovrel_pool_left = 0;
}

static int tovrel_provider_init(void) {
  static const char* const digests[3] = {"SHA1", "SHA256", "SHA512"};
  int i;
  tovrel_aes = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
  if (tovrel_aes == NULL) goto error;
  for (i = 0; i < 3; i++) {
    tovrel_digest[i] = EVP_MD_fetch(NULL, digests[i], NULL);
    if (tovrel_digest[i] == NULL) goto error;
  }
  if (!tovrel_atfork_registered) {
    if (pthread_atfork(NULL, NULL, tovrel_forget_pool) != 0) goto error;
    tovrel_atfork_registered = 1;
  }
  return SQLITE_OK;
error:
  sqlcipher_openssl_log_errors();
  tovrel_provider_free();
  return SQLITE_ERROR;
}

static void tovrel_provider_shutdown(void) { tovrel_provider_free(); }

/* What `PRAGMA cipher_provider` names on a connection keyed through this provider; the stock
   one says "openssl", so a failed registration shows. */
static const char* tovrel_provider_name(void* ctx) {
  (void)ctx;
  return "tovrel-openssl";
}

static int tovrel_random(void* ctx, void* buffer, int length) {
  unsigned char* from;
  (void)ctx;
  if (length <= 0) return SQLITE_OK;
  if (length > TOVREL_RANDOM_POOL / 4) {
    if (RAND_bytes((unsigned char*)buffer, length) != 1) goto error;
    return SQLITE_OK;
  }
  if (tovrel_pool_left < length) {
    if (RAND_bytes(tovrel_pool, TOVREL_RANDOM_POOL) != 1) {
      tovrel_forget_pool();
      goto error;
    }
    tovrel_pool_left = TOVREL_RANDOM_POOL;
  }
  from = tovrel_pool + (TOVREL_RANDOM_POOL - tovrel_pool_left);
  memcpy(buffer, from, (size_t)length);
  OPENSSL_cleanse(from, (size_t)length);
  tovrel_pool_left -= length;
  return SQLITE_OK;
error:
  sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "tovrel_random: RAND_bytes() failed");
  sqlcipher_openssl_log_errors();
  return SQLITE_ERROR;
}

static int tovrel_hmac(void* ctx, int algorithm, const unsigned char* hmac_key, int key_sz, const unsigned char* in,
                       int in_sz, const unsigned char* in2, int in2_sz, unsigned char* out) {
  HMAC_CTX* hctx = NULL;
  unsigned int outlen = 0;
  int rc = SQLITE_ERROR;
  (void)ctx;
  if (in == NULL || algorithm < SQLCIPHER_HMAC_SHA1 || algorithm > SQLCIPHER_HMAC_SHA512) return SQLITE_ERROR;
  /* HMAC_CTX with an already fetched digest: EVP_MAC would look the digest up by its name on
     every page. The context is freed, and its key state wiped, before returning. */
  hctx = HMAC_CTX_new();
  if (hctx == NULL) goto done;
  if (!HMAC_Init_ex(hctx, hmac_key, key_sz, tovrel_digest[algorithm], NULL)) goto done;
  if (!HMAC_Update(hctx, in, (size_t)in_sz)) goto done;
  if (in2 != NULL && !HMAC_Update(hctx, in2, (size_t)in2_sz)) goto done;
  if (!HMAC_Final(hctx, out, &outlen)) goto done;
  rc = SQLITE_OK;
done:
  if (rc != SQLITE_OK) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "tovrel_hmac: HMAC with algorithm %d failed", algorithm);
    sqlcipher_openssl_log_errors();
  }
  HMAC_CTX_free(hctx);
  return rc;
}

static int tovrel_cipher(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                         const unsigned char* in, int in_sz, unsigned char* out) {
  EVP_CIPHER_CTX* ectx = EVP_CIPHER_CTX_new();
  int updated = 0, finished = 0;
  int rc = SQLITE_ERROR;
  (void)ctx;
  (void)key_sz; /* the cipher's own key length, as in the stock provider */
  if (ectx == NULL) goto done;
  if (!EVP_CipherInit_ex2(ectx, tovrel_aes, key, iv, mode, NULL)) goto done;
  if (!EVP_CIPHER_CTX_set_padding(ectx, 0)) goto done;
  if (!EVP_CipherUpdate(ectx, out, &updated, in, in_sz)) goto done;
  if (!EVP_CipherFinal_ex(ectx, out + updated, &finished)) goto done;
  if (updated + finished != in_sz) goto done;
  rc = SQLITE_OK;
done:
  if (rc != SQLITE_OK) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "tovrel_cipher: mode %d failed", mode);
    sqlcipher_openssl_log_errors();
  }
  EVP_CIPHER_CTX_free(ectx);
  return rc;
}

/* SQLite's extra initialisation: SQLCipher's own, then this provider as the default. */
int tovrel_sqlcipher_extra_init(const char* arg) {
  sqlcipher_provider* p;
  int rc = sqlcipher_extra_init(arg);
  if (rc != SQLITE_OK) return rc;
  if (sqlcipher_get_provider() != NULL && sqlcipher_get_provider()->random == tovrel_random) return SQLITE_OK;
  p = sqlcipher_malloc(sizeof(sqlcipher_provider));
  if (p == NULL) return SQLITE_OK; /* the stock provider stays */
  sqlcipher_openssl_setup(p);
  p->init = tovrel_provider_init;
  p->shutdown = tovrel_provider_shutdown;
  p->get_provider_name = tovrel_provider_name;
  p->random = tovrel_random;
  p->hmac = tovrel_hmac;
  p->cipher = tovrel_cipher;
  if (sqlcipher_register_provider(p) != SQLITE_OK) {
    /* Its init failed, so it was never linked in: the stock provider stays. */
    sqlcipher_free(p, sizeof(sqlcipher_provider));
  }
  return SQLITE_OK;
}
